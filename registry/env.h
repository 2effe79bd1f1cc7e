// Input of the soapcpp2 run that writes the code both services share (-penv: envC.cpp, env.nsmap):
// the serialisers of the SOAP Header and Fault, which the runtime calls by their global names, made
// once per program (the library, shd-server) instead of once per service, whose copies would clash
// at link time. It declares nothing of its own: no code here sends SOAP headers, and faults are
// read with the runtime's default fields only.
