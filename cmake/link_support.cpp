// Debian's static gSOAP runtime is position-independent executable code; the one reference it
// makes into libstdc++'s data (std::nothrow) cannot be relocated inside a shared object. A local
// definition resolves it; the version script keeps it out of the dynamic symbol table.
#include <new>

namespace std {
const nothrow_t nothrow{};
}
