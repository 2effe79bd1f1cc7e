// How the exported functions fill the caller's text buffers and variables: exact fit or 7 with a
// cleared buffer, exact fit or 7 with an untouched buffer, and the silent cut; what an unknown
// caller, a failed exchange and a server error leave behind. Buffers are pre-filled with 0x5A so
// that "untouched" and "zeroed" differ, and are larger than the size passed so that a write past
// the size shows.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/capture_server.h"
#include "fixtures/capture_session.h"
#include "fixtures/shd_library.h"

namespace {

using shdtest::CCaptureServer;

constexpr uint32_t kCallerId = 77;
// Must differ from kCallerId, the only ID the shared session is connected with.
constexpr uint32_t kUnknownCaller = 78;
// The largest size passed is 9, so at least seven units behind it must still hold the pattern
// after a call.
constexpr size_t kCapacity = 16;  // units of every test buffer; sizes passed stay below it
constexpr char kPattern = 0x5A;
// Both bytes are 0x5A, so a write of only half a unit shows as well.
constexpr SHDC_WCHAR kWidePattern = 0x5A5A;
constexpr uint32_t kTypePattern = 0x5A5A5A5Au;

// Created on first use and then shared by all tests here: they run on one connection and one
// server, whose request count and queue of answers carry over from test to test.
shdtest::CCaptureSession &Buffers() {
  static shdtest::CCaptureSession session("user", "secret", kCallerId);
  return session;
}

// What the server does with the one request of a call.
enum class Outcome { kSuccess, kUnknownCaller, kHttp500, kDropped, kServerError };

const char *OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kSuccess:
      return "Success";
    case Outcome::kUnknownCaller:
      return "UnknownCaller";
    case Outcome::kHttp500:
      return "Http500";
    case Outcome::kDropped:
      return "Dropped";
    case Outcome::kServerError:
      return "ServerError";
  }
  return "?";
}

// A check goes in three steps: Script queues the answer and notes the request count, the test
// makes one call with the returned ID, and ExpectRequestsSent compares the count. Script has to
// come again before the next call, since each queued answer serves one request.
class BufferTest : public ::testing::Test {
 protected:
  // The session connects only once, so its result is checked before each test; a failed connection
  // then stops the test here and does not show up as wrong buffers.
  void SetUp() override {
    ASSERT_EQ(Buffers().connectResult, 0u);
    ASSERT_EQ(Buffers().callerId, kCallerId);
  }
  CShdLibrary &Lib() { return *Buffers().lib; }
  CCaptureServer &Server() { return Buffers().server; }

  // Scripts the answer for `outcome` (the response element is `element`, its success children
  // `fields`) and returns the caller ID to call with. Checks afterwards with RequestsSent().
  uint32_t Script(Outcome outcome, const std::string &element, const std::string &fields) {
    m_before = Server().RequestCount();
    // An unknown caller is refused before anything is sent. No answer is queued for it either,
    // because it would stay in the queue and be given to the next call.
    m_expectRequest = outcome != Outcome::kUnknownCaller;
    switch (outcome) {
      case Outcome::kSuccess:
        Server().Enqueue(CCaptureServer::SoapAnswer("<ns:" + element + ">" + fields +
                                                    "<ns:m-iResult>0</ns:m-iResult></ns:" + element + ">"));
        break;
      case Outcome::kServerError:
        // The fields come with the error: they must not reach the caller.
        Server().Enqueue(CCaptureServer::SoapAnswer("<ns:" + element + ">" + fields +
                                                    "<ns:m-iResult>9</ns:m-iResult></ns:" + element + ">"));
        break;
      case Outcome::kHttp500:
        Server().Enqueue({CCaptureServer::HttpAnswer(500, "internal error", false, "text/plain")});
        break;
      case Outcome::kDropped:
        Server().Enqueue(CCaptureServer::Dropped());
        break;
      case Outcome::kUnknownCaller:
        return kUnknownCaller;
    }
    return kCallerId;
  }
  void ExpectRequestsSent() { EXPECT_EQ(Server().RequestCount(), m_before + (m_expectRequest ? 1 : 0)); }
  // The 9 of a server error lies outside the library's own results 0 to 7, so it can only have
  // come from the answer. The default covers the HTTP error and the dropped connection, both of
  // which give 4. Success is included so that callers can loop over all outcomes.
  static uint32_t FailureResult(Outcome outcome) {
    switch (outcome) {
      case Outcome::kSuccess:
        return 0;
      case Outcome::kUnknownCaller:
        return 6;
      case Outcome::kServerError:
        return 9;
      default:
        return 4;
    }
  }

 private:
  size_t m_before = 0;
  bool m_expectRequest = true;
};

// ---- Text buffers ----------------------------------------------------------------------------------

// A: cleared, exact fit or 7 with zeros.  B: untouched unless the text fits, 7 leaves it.
// C: cleared and cut silently, never 7.
enum class Behaviour { kExactCleared, kExactKept, kCut };

// One row describes a function that returns text, with Unit as the type of its buffer elements.
// The checks in TextBuffer need only the row, so another function is covered by adding one.
template <class Unit>
struct TextCase {
  std::string label;
  Behaviour behaviour;
  std::string element;  // response element
  std::string field;    // the text field of the answer, holding "hello"
  std::string extra;    // other success fields
  bool hasType;         // the call fills a zeroed value type
  uint32_t answeredType;
  // Rows without a value type ignore the last argument; the lambdas also hide that the functions
  // take their arguments in different orders.
  std::function<uint32_t(CShdLibrary &, uint32_t id, Unit *buffer, uint32_t size, uint32_t *type)> call;
};

using NarrowCase = TextCase<char>;
using WideCase = TextCase<SHDC_WCHAR>;

template <class Unit>
void PrintTo(const TextCase<Unit> &c, std::ostream *os) {
  *os << c.label;
}

// The 8-bit functions, with and without _utf8, read the same response elements. Taken with
// WideCases, the rows cover the value types 1 to 4: eString, eInteger, eBoolean and eFloat.
std::vector<NarrowCase> NarrowCases() {
  return {
      {"GetStringValueByName", Behaviour::kExactCleared, "GetStringValueByNameResult", "ns:m-sValue", "",
       false, 0,
       [](CShdLibrary &l, uint32_t id, char *b, uint32_t s, uint32_t *) {
         return l.GetStringValueByName(id, "top", "v", b, s);
       }},
      {"GetStringValueByName_utf8", Behaviour::kExactCleared, "GetStringValueByNameResult", "ns:m-sValue", "",
       false, 0,
       [](CShdLibrary &l, uint32_t id, char *b, uint32_t s, uint32_t *) {
         return l.GetStringValueByName_utf8(id, "top", "v", b, s);
       }},
      {"GetXMLDataTree", Behaviour::kExactCleared, "GetXMLDataTreeResult", "ns:m-sBuffer", "", false, 0,
       [](CShdLibrary &l, uint32_t id, char *b, uint32_t s, uint32_t *) {
         return l.GetXMLDataTree(id, "top", b, s);
       }},
      {"GetValueByNameAsString", Behaviour::kCut, "GetValueByNameAsStringResult", "ns:m-sValue",
       "<ns:m-eType>eInteger</ns:m-eType>", true, 2,
       [](CShdLibrary &l, uint32_t id, char *b, uint32_t s, uint32_t *t) {
         return l.GetValueByNameAsString(id, "top", "v", t, b, s);
       }},
      {"GetValueByNameAsString_utf8", Behaviour::kCut, "GetValueByNameAsStringResult", "ns:m-sValue",
       "<ns:m-eType>eBoolean</ns:m-eType>", true, 3,
       [](CShdLibrary &l, uint32_t id, char *b, uint32_t s, uint32_t *t) {
         return l.GetValueByNameAsString_utf8(id, "top", "v", t, b, s);
       }},
      {"GetValueInfoByIndex", Behaviour::kCut, "GetValueInfoByIndexResult", "ns:m-sName",
       "<ns:m-eType>eFloat</ns:m-eType>", true, 4,
       [](CShdLibrary &l, uint32_t id, char *b, uint32_t s, uint32_t *t) {
         // The type comes last here, whereas GetValueByNameAsString takes it before the buffer.
         return l.GetValueInfoByIndex(id, "top", 1, b, s, t);
       }},
      {"GetSubdirByIndex", Behaviour::kCut, "GetSubdirByIndexResult", "ns:m-sSubdirName", "", false, 0,
       [](CShdLibrary &l, uint32_t id, char *b, uint32_t s, uint32_t *) {
         return l.GetSubdirByIndex(id, "top", 1, b, s);
       }},
  };
}

// The wide functions read response elements whose names end in -utf8. Two of them keep the buffer
// on a 7, unlike their 8-bit forms, while GetValueByNameAsString_W cuts just as its 8-bit form
// does.
std::vector<WideCase> WideCases() {
  return {
      {"GetStringValueByName_W", Behaviour::kExactKept, "GetStringValueByNameResult-utf8", "ns:m-sValue", "",
       false, 0,
       [](CShdLibrary &l, uint32_t id, SHDC_WCHAR *b, uint32_t s, uint32_t *) {
         return l.GetStringValueByName_W(id, u"top", u"v", b, s);
       }},
      {"GetXMLDataTree_W", Behaviour::kExactKept, "GetXMLDataTreeResult-utf8", "ns:m-sBuffer", "", false, 0,
       [](CShdLibrary &l, uint32_t id, SHDC_WCHAR *b, uint32_t s, uint32_t *) {
         return l.GetXMLDataTree_W(id, u"top", b, s);
       }},
      {"GetValueByNameAsString_W", Behaviour::kCut, "GetValueByNameAsStringResult-utf8", "ns:m-sValue",
       "<ns:m-eType>eString</ns:m-eType>", true, 1,
       [](CShdLibrary &l, uint32_t id, SHDC_WCHAR *b, uint32_t s, uint32_t *t) {
         return l.GetValueByNameAsString_W(id, u"top", u"v", t, b, s);
       }},
  };
}

// The answered text is "hello" (5 units). For each size: the result and the buffer's first `size`
// units (nullptr: exactly as before the call).
struct SizeCase {
  uint32_t size;
  uint32_t result;
  const char *content;
};

// The sizes lie around the exact fit: "hello" needs 5 units and a terminator, so 5 is the last
// size that is too small and 6 the first that fits. When cut, size 4 leaves "hel" and its
// terminator, and size 1 the terminator alone. Size 9 shows that the rest of the buffer is zeroed
// too.
std::vector<SizeCase> SizesFor(Behaviour b) {
  switch (b) {
    case Behaviour::kExactCleared:
      return {{1, 7, ""}, {4, 7, ""}, {5, 7, ""}, {6, 0, "hello"}, {9, 0, "hello"}};
    case Behaviour::kExactKept:
      return {{1, 7, nullptr}, {4, 7, nullptr}, {5, 7, nullptr}, {6, 0, "hello"}, {9, 0, "hello"}};
    case Behaviour::kCut:
      return {{1, 0, ""}, {4, 0, "hel"}, {5, 0, "hell"}, {6, 0, "hello"}, {9, 0, "hello"}};
  }
  return {};
}

// The expected buffer: `content` padded with zeros to `size`, the pattern after it; or the pattern
// everywhere when content is null.
template <class Unit>
std::vector<Unit> Expected(const char *content, uint32_t size, Unit pattern) {
  // Built in layers: the pattern everywhere, zeros over the first `size` units, then the text. For
  // "hel" and size 4 that gives three letters, one zero and twelve pattern units. `size` must not
  // exceed kCapacity.
  std::vector<Unit> out(kCapacity, pattern);
  if (content == nullptr) return out;
  for (uint32_t i = 0; i < size; ++i) out[i] = Unit(0);
  // The terminator is not copied; the zeros below already supply it, provided the text is shorter
  // than `size`.
  for (size_t i = 0; content[i] != '\0'; ++i)
    out[i] = static_cast<Unit>(static_cast<unsigned char>(content[i]));
  return out;
}

// The mask is needed where char is signed: the byte E9 would widen to FFFFFFE9 and print as eight
// digits. The width is set again for each unit because a stream drops it after one output.
template <class Unit>
std::string Show(const std::vector<Unit> &units) {
  std::ostringstream os;
  for (Unit u : units)
    os << std::hex << std::setw(sizeof(Unit) * 2) << std::setfill('0')
       << (unsigned(u) & (sizeof(Unit) == 1 ? 0xFFu : 0xFFFFu)) << ' ';
  return os.str();
}

// BufferTest already derives from ::testing::Test, so only the parameter interface is added. That
// base depends on Unit, which is why GetParam has to be reached through `this`.
template <class Unit>
class TextBuffer : public BufferTest, public ::testing::WithParamInterface<TextCase<Unit>> {
 protected:
  static Unit Pattern() { return sizeof(Unit) == 1 ? Unit(kPattern) : Unit(kWidePattern); }

  void CheckSizes() {
    const TextCase<Unit> &c = this->GetParam();
    for (const SizeCase &s : SizesFor(c.behaviour)) {
      SCOPED_TRACE("size " + std::to_string(s.size));
      // Buffer, type and answer are new for each size, so nothing left by the previous call can
      // make this one pass.
      std::vector<Unit> buffer(kCapacity, Pattern());
      uint32_t type = kTypePattern;
      uint32_t id =
          Script(Outcome::kSuccess, c.element, "<" + c.field + ">hello</" + c.field + ">" + c.extra);
      EXPECT_EQ(c.call(Lib(), id, buffer.data(), s.size, &type), s.result);
      // This holds for a result of 7 as well: the length of the text is known only from the
      // answer, so a buffer that is too small still costs a request.
      ExpectRequestsSent();
      std::vector<Unit> expected = Expected<Unit>(s.content, s.size, Pattern());
      EXPECT_EQ(buffer, expected) << Show(buffer) << "\nexpected " << Show(expected);
      // The type must be right at each size, even where the text is cut.
      if (c.hasType) {
        EXPECT_EQ(type, c.answeredType);
      }
    }
  }

  void CheckFailure(Outcome outcome) {
    const TextCase<Unit> &c = this->GetParam();
    SCOPED_TRACE(OutcomeName(outcome));
    // Large enough for "hello" and its terminator, so the expected empty or untouched buffer can
    // only come from the failure and not from the size.
    const uint32_t size = 8;
    std::vector<Unit> buffer(kCapacity, Pattern());
    uint32_t type = kTypePattern;
    uint32_t id = Script(outcome, c.element, "<" + c.field + ">hello</" + c.field + ">" + c.extra);
    EXPECT_EQ(c.call(Lib(), id, buffer.data(), size, &type), FailureResult(outcome));
    ExpectRequestsSent();
    // An unknown caller touches no buffer; a failed exchange clears the buffers of A and C only.
    bool kept = outcome == Outcome::kUnknownCaller || c.behaviour == Behaviour::kExactKept;
    // A null content expects the pattern everywhere, an empty one expects 8 zeros followed by the
    // pattern.
    std::vector<Unit> expected = Expected<Unit>(kept ? nullptr : "", size, Pattern());
    EXPECT_EQ(buffer, expected) << Show(buffer) << "\nexpected " << Show(expected);
    // The type is zeroed even for an unknown caller, whose text buffer stays untouched; the two
    // outputs follow different rules.
    if (c.hasType) {
      EXPECT_EQ(type, 0u);
    }
  }
};

using NarrowBuffer = TextBuffer<char>;
using WideBuffer = TextBuffer<SHDC_WCHAR>;

// A parameterised fixture has one parameter type, so the 8-bit and the wide rows need a test each
// around the same check.
TEST_P(NarrowBuffer, FillsOrRefusesByItsBehaviourAtEverySize) { CheckSizes(); }
TEST_P(WideBuffer, FillsOrRefusesByItsBehaviourAtEverySize) { CheckSizes(); }

// Success is missing from the list because CheckSizes covers it.
TEST_P(NarrowBuffer, UnknownCallerAndFailedExchangesLeaveTheDocumentedBuffer) {
  for (Outcome o : {Outcome::kUnknownCaller, Outcome::kHttp500, Outcome::kDropped, Outcome::kServerError})
    CheckFailure(o);
}
TEST_P(WideBuffer, UnknownCallerAndFailedExchangesLeaveTheDocumentedBuffer) {
  for (Outcome o : {Outcome::kUnknownCaller, Outcome::kHttp500, Outcome::kDropped, Outcome::kServerError})
    CheckFailure(o);
}

template <class Case>
std::string LabelOf(const ::testing::TestParamInfo<Case> &info) {
  return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(EightBit, NarrowBuffer, ::testing::ValuesIn(NarrowCases()), LabelOf<NarrowCase>);
INSTANTIATE_TEST_SUITE_P(Utf16, WideBuffer, ::testing::ValuesIn(WideCases()), LabelOf<WideCase>);

// The answer holds the characters U+00C3 U+00A9 t U+00C3 U+00A9, and each becomes one byte, which
// gives C3 A9 74 C3 A9. Size 4 leaves room for three of these bytes. Were characters of the UTF-8
// text counted, all three would fit and nothing would be cut.
TEST_F(BufferTest, CutCountsBytesNotCharactersOfAMultiByteText) {
  char buffer[kCapacity];
  std::memset(buffer, kPattern, sizeof buffer);
  uint32_t type = kTypePattern;
  // "\xC3\xA9t\xC3\xA9" (UTF-8 "été") read through the byte form: 5 bytes, cut to 3 by size 4.
  uint32_t id =
      Script(Outcome::kSuccess, "GetValueByNameAsStringResult",
             "<ns:m-sValue>\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9</ns:m-sValue><ns:m-eType>eString</ns:m-eType>");
  EXPECT_EQ(Lib().GetValueByNameAsString_utf8(id, "top", "v", &type, buffer, 4), 0u);
  // The length is given because the expected text contains a zero; the fifth byte shows that
  // nothing was written past size 4.
  EXPECT_EQ(std::string(buffer, 5), std::string("\xC3\xA9t\0\x5A", 5));
}

// U+20AC loses its high byte: 0x20AC & 0xFF is 0xAC. CTextConverter::Narrow would give a blank for
// it in the classic locale, so this path must not be replaced by that conversion.
TEST_F(BufferTest, ByteTextKeepsTheLowEightBitsOfEachCharacter) {
  char buffer[kCapacity];
  std::memset(buffer, kPattern, sizeof buffer);
  // U+00E9 and U+20AC in the answer's byte text become the bytes E9 and AC.
  uint32_t id = Script(Outcome::kSuccess, "GetStringValueByNameResult",
                       "<ns:m-sValue>\xC3\xA9\xE2\x82\xAC</ns:m-sValue>");
  EXPECT_EQ(Lib().GetStringValueByName(id, "top", "v", buffer, 4), 0u);
  EXPECT_EQ(std::string(buffer, 4), std::string("\xE9\xAC\0\0", 4));
}

// The pair is D83D DE00. Size 2 would hold both halves but no terminator, and it is refused as a
// whole; half a pair is never left in the buffer.
TEST_F(BufferTest, WideBufferTakesASurrogatePairAsTwoUnits) {
  SHDC_WCHAR buffer[kCapacity];
  std::fill(buffer, buffer + kCapacity, kWidePattern);
  // U+1F600 needs two units: with its terminator it needs size 3; size 2 gives 7 and no write.
  uint32_t id = Script(Outcome::kSuccess, "GetStringValueByNameResult-utf8",
                       "<ns:m-sValue>\xF0\x9F\x98\x80</ns:m-sValue>");
  EXPECT_EQ(Lib().GetStringValueByName_W(id, u"top", u"v", buffer, 2), 7u);
  EXPECT_EQ(buffer[0], kWidePattern);
  // The refused call has used up the first answer, so the same one is queued again.
  id = Script(Outcome::kSuccess, "GetStringValueByNameResult-utf8",
              "<ns:m-sValue>\xF0\x9F\x98\x80</ns:m-sValue>");
  EXPECT_EQ(Lib().GetStringValueByName_W(id, u"top", u"v", buffer, 3), 0u);
  // Four units are compared although the size was 3: the last must still be the pattern.
  EXPECT_EQ(std::u16string(buffer, 4), std::u16string(u"\U0001F600\0\x5A5A", 4));
}

// ---- Scalar outputs ----------------------------------------------------------------------------------

struct ScalarCase {
  std::string label;
  std::string element;
  std::string fields;  // success fields
  // Calls with the output pre-set to a pattern and returns the result and the output as text.
  std::function<std::pair<uint32_t, std::string>(CShdLibrary &, uint32_t id)> run;
  // Outputs are compared as text so that one table can hold integers, doubles and flags.
  std::string afterSuccess;
  std::string afterFailure;  // after an unknown caller and after every failed exchange
};

void PrintTo(const ScalarCase &c, std::ostream *os) { *os << c.label; }

// 17 significant digits tell any two doubles apart, so an output changed even slightly is noticed.
// Values such as 0.25 still print in their short form.
std::string Text(double value) {
  std::ostringstream os;
  os << std::setprecision(17) << value;
  return os.str();
}

// afterFailure shows two kinds of function. The value getters and the counts leave the variable
// alone, so its pattern comes back: 1515870810 is 0x5A5A5A5A and 90 is 0x5A. DirExists,
// ValueExists and GetValueType zero it first, so 0 comes back.
std::vector<ScalarCase> ScalarCases() {
  return {
      {"GetIntValueByName", "GetIntValueByNameResult", "<ns:m-iValue>-7</ns:m-iValue>",
       [](CShdLibrary &l, uint32_t id) {
         int32_t v = 0x5A5A5A5A;
         uint32_t r = l.GetIntValueByName(id, "top", "v", &v);
         return std::make_pair(r, std::to_string(v));
       },
       "-7", "1515870810"},
      {"GetFloatValueByName", "GetFloatValueByNameResult", "<ns:m-fValue>0.25</ns:m-fValue>",
       [](CShdLibrary &l, uint32_t id) {
         double v = 12.5;
         uint32_t r = l.GetFloatValueByName(id, "top", "v", &v);
         return std::make_pair(r, Text(v));
       },
       "0.25", "12.5"},
      {"GetBoolValueByName", "GetBoolValueByNameResult", "<ns:m-bValue>true</ns:m-bValue>",
       [](CShdLibrary &l, uint32_t id) {
         // Neither 0 nor 1, so an untouched flag cannot be taken for an answer.
         SHDC_BOOL v = 0x5A;
         uint32_t r = l.GetBoolValueByName(id, "top", "v", &v);
         return std::make_pair(r, std::to_string(v));
       },
       "1", "90"},
      {"GetBoolValueByNameFromOne", "GetBoolValueByNameResult", "<ns:m-bValue>1</ns:m-bValue>",
       [](CShdLibrary &l, uint32_t id) {
         // XML Schema allows both "true" and "1" for a boolean; either must arrive as 1.
         SHDC_BOOL v = 0x5A;
         uint32_t r = l.GetBoolValueByName(id, "top", "v", &v);
         return std::make_pair(r, std::to_string(v));
       },
       "1", "90"},
      {"GetNumberOfSubdirs", "GetNumberOfSubdirsResult", "<ns:m-uiNbSubdirs>12</ns:m-uiNbSubdirs>",
       [](CShdLibrary &l, uint32_t id) {
         uint32_t v = kTypePattern;
         uint32_t r = l.GetNumberOfSubdirs(id, "top", &v);
         return std::make_pair(r, std::to_string(v));
       },
       "12", "1515870810"},
      {"GetNumberOfValues", "GetNumberOfValuesResult", "<ns:m-uiNbValues>4294967295</ns:m-uiNbValues>",
       [](CShdLibrary &l, uint32_t id) {
         // The answer is the largest 32-bit unsigned value, which reading it as a signed number
         // would not carry through.
         uint32_t v = kTypePattern;
         uint32_t r = l.GetNumberOfValues(id, "top", &v);
         return std::make_pair(r, std::to_string(v));
       },
       "4294967295", "1515870810"},
      {"DirExists", "DirExistsResult", "<ns:m-bExist>true</ns:m-bExist>",
       [](CShdLibrary &l, uint32_t id) {
         SHDC_BOOL v = 0x5A;
         uint32_t r = l.DirExists(id, "top", "d", &v);
         return std::make_pair(r, std::to_string(v));
       },
       "1", "0"},
      {"ValueExists", "ValueExistsResult", "<ns:m-bExist>true</ns:m-bExist>",
       [](CShdLibrary &l, uint32_t id) {
         SHDC_BOOL v = 0x5A;
         uint32_t r = l.ValueExists(id, "top", "v", &v);
         return std::make_pair(r, std::to_string(v));
       },
       "1", "0"},
      {"GetValueType", "GetValueTypeResult", "<ns:m-eType>eFloat</ns:m-eType>",
       [](CShdLibrary &l, uint32_t id) {
         uint32_t v = kTypePattern;
         uint32_t r = l.GetValueType(id, "top", "v", &v);
         return std::make_pair(r, std::to_string(v));
       },
       "4", "0"},
  };
}

class ScalarOutput : public BufferTest, public ::testing::WithParamInterface<ScalarCase> {};

// Success here means that the server's value arrives. Three of the functions still write a 0 on
// failure, even for an unknown caller, and afterFailure records that.
TEST_P(ScalarOutput, IsWrittenOnSuccessOnly) {
  const ScalarCase &c = GetParam();
  for (Outcome o : {Outcome::kSuccess, Outcome::kUnknownCaller, Outcome::kHttp500, Outcome::kDropped,
                    Outcome::kServerError}) {
    SCOPED_TRACE(OutcomeName(o));
    uint32_t id = Script(o, c.element, c.fields);
    std::pair<uint32_t, std::string> got = c.run(Lib(), id);
    ExpectRequestsSent();
    EXPECT_EQ(got.first, FailureResult(o));
    EXPECT_EQ(got.second, o == Outcome::kSuccess ? c.afterSuccess : c.afterFailure);
  }
}

// Labels must be unique within the suite, which is why the second row for GetBoolValueByName has a
// label of its own.
INSTANTIATE_TEST_SUITE_P(Outputs, ScalarOutput, ::testing::ValuesIn(ScalarCases()), LabelOf<ScalarCase>);

// A call refused with 2 has not reached the step that zeroes outputs: everything stays as it was.
TEST_F(BufferTest, RefusedCallsLeaveEveryOutputAsItWas) {
  // Script is not used here: no call may reach the server, and the unchanged count at the end
  // proves it.
  const size_t before = Server().RequestCount();
  char buffer[kCapacity];
  std::memset(buffer, kPattern, sizeof buffer);
  SHDC_BOOL flag = 0x5A;
  uint32_t type = kTypePattern;
  // The refusals come from an empty name or directory, a caller ID of 0, a size of 0, and a null
  // buffer or path. Several calls share one variable before it is checked, since a write by any of
  // them would show.
  EXPECT_EQ(Lib().DirExists(kCallerId, "top", "", &flag), 2u);
  EXPECT_EQ(Lib().ValueExists(0, "top", "v", &flag), 2u);
  EXPECT_EQ(flag, 0x5A);
  EXPECT_EQ(Lib().GetValueType(kCallerId, "", "v", &type), 2u);
  EXPECT_EQ(Lib().GetValueByNameAsString(kCallerId, "top", "v", &type, buffer, 0), 2u);
  EXPECT_EQ(Lib().GetValueByNameAsString(kCallerId, "top", "v", &type, nullptr, 8), 2u);
  EXPECT_EQ(Lib().GetValueInfoByIndex(kCallerId, "top", 0, buffer, 0, &type), 2u);
  EXPECT_EQ(type, kTypePattern);
  EXPECT_EQ(Lib().GetStringValueByName(kCallerId, "top", "", buffer, 8), 2u);
  EXPECT_EQ(Lib().GetXMLDataTree(0, "top", buffer, 8), 2u);
  EXPECT_EQ(Lib().GetSubdirByIndex(kCallerId, nullptr, 0, buffer, 8), 2u);
  EXPECT_EQ(std::string(buffer, kCapacity), std::string(kCapacity, kPattern));
  EXPECT_EQ(Server().RequestCount(), before);
}

}  // namespace
