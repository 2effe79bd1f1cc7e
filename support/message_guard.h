// The attribute guard over one message as the SOAP runtime reads it. The HTTP headers are not XML
// and are not looked at; a plain body is checked as it is read, a compressed body once it is
// inflated (its raw bytes are arbitrary and could look like anything). Whether a body is
// compressed is known only when the runtime has parsed the headers, so the check of a plain body
// starts there, with the body bytes that were read together with the headers. A message without
// HTTP headers (it begins with XML) is checked from its first byte.
#pragma once

#include <cstddef>

#include "support/attribute_guard.h"
#include "support/xml_check.h"

// Not thread-safe: one per input stream.
class CMessageGuard {
 public:
  // Back to the state before a message (at the start of each message).
  void Reset();
  // A block as received. False once a start tag has gone over the limit.
  bool Received(const char *data, size_t size);
  // The headers are parsed: `compressed` tells whether the body is; [body, body + size) is what of
  // the body was read with them. False when those bytes already go over the limit.
  bool HeadersParsed(bool compressed, const char *body, size_t size);
  // A block of a compressed body, inflated.
  bool Inflated(const char *data, size_t size);
  bool Tripped() const { return m_raw.Tripped() || m_inflated.Tripped(); }

  // The well-formedness check (CXmlWellFormed) sees the body as the runtime parses it: each block
  // the runtime prepares to read (its fpreparerecv hook, which gets a chunked body without its
  // framing, a compressed one inflated, and the plain body bytes read with the headers once
  // these are parsed). Blocks before the headers are parsed are headers, unless the message
  // begins with XML.
  // The headers are parsed: what Prepared gets from now on is the body.
  void BodyStarts();
  // A block the runtime is about to parse; false once the body is not well-formed.
  bool Prepared(const char *data, size_t size);
  bool XmlRefused() const { return m_xml.Failed(); }

 private:
  enum class EPart {
    eStart,           // nothing but blanks yet
    eHeaders,         // HTTP headers: not checked
    eBody,            // a plain body: checked as received
    eCompressedBody,  // checked as inflated
  };
  EPart m_part = EPart::eStart;
  CAttributeGuard m_raw;
  CAttributeGuard m_inflated;
  enum class EXmlPart { eUnknown, eHeaders, eBody };
  EXmlPart m_xmlPart = EXmlPart::eUnknown;
  CXmlWellFormed m_xml;
};
