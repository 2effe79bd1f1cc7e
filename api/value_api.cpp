// The value functions. The forms without suffix and the _utf8 forms are one function each; the _W
// forms take UTF-16 and use the wide-text operations.
#include "api/api_frame.h"

using namespace api;

namespace {

// Caller ID, parent path and name: the first three checks of every value function.
template <class Unit>
bool ValidTarget(uint32_t callerId, const Unit *parentPath, const Unit *name) {
  // The unit type is deduced, so the same checks serve char and SHDC_WCHAR texts; both pointers
  // must have the same unit. A non-zero ID only passes this test: whether it names a connection is
  // found out later by WithClient, which answers kUnknownCaller if not.
  return callerId != 0 && IsName(parentPath) && IsName(name);
}

// Shared body of the plain and the _utf8 setter.
uint32_t SetString(uint32_t callerId, const char *parentPath, const char *name, const char *value) {
  return Run([&]() -> uint32_t {
    // An empty value is a valid text to store, so only null is refused; parent path and name must
    // not be empty.
    if (!ValidTarget(callerId, parentPath, name) || value == nullptr) return kInvalidArgument;
    return WithClient(callerId,
                      [&](CSOAPClientWrapper &c) { return c.SetStringValue_utf8(parentPath, name, value); });
  });
}

// Shared body of the two narrow getters. The connection object hands the text to a callback, and
// the flag set there tells afterwards whether the caller's buffer already holds the answer.
uint32_t GetString(uint32_t callerId, const char *parentPath, const char *name, char *buffer, uint32_t size) {
  return Run([&]() -> uint32_t {
    if (!ValidTarget(callerId, parentPath, name) || buffer == nullptr || size == 0) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      // The text goes from the answer straight into the caller's buffer (exact fit or 7, buffer
      // cleared whatever the result), without a copy of its own in between.
      bool written = false;
      // The flag starts false and is set only inside the callback, so an operation that fails
      // without delivering a text is handled like one whose text did not fit.
      uint32_t result = c.GetStringValueByName_utf8(parentPath, name, [&](const char *text) {
        // strnlen stops after size bytes, so a long text is not scanned to its end, and a return
        // of size itself means "does not fit". With size 4, "abc" has length 3 and is written with
        // its zero; "abcd" gives 4 and is refused.
        written = PutExactCleared(buffer, size, text, strnlen(text, size));
      });
      // If nothing was written the buffer is cleared here. A failure keeps its own code, and kOk
      // becomes 7, because then the only thing that went wrong is the length.
      return written ? result : ClearedRefusal(buffer, size, result);
    });
  });
}

// Shared body of the plain and the _utf8 form; the value travels as text together with the type it
// is meant for.
uint32_t SetAsString(uint32_t callerId, const char *parentPath, const char *name, const char *value,
                     uint32_t type) {
  return Run([&]() -> uint32_t {
    // Type 0 is refused here, while any other number is passed on and left to the operation to
    // judge. An empty value is accepted.
    if (!ValidTarget(callerId, parentPath, name) || value == nullptr || type == 0) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      return c.SetValueAsString_utf8(parentPath, name, value, type);
    });
  });
}

// Shared body of the two narrow forms. In contrast to GetString, a text that is too long is cut
// instead of refused.
uint32_t GetAsString(uint32_t callerId, const char *parentPath, const char *name, uint32_t *type,
                     char *buffer, uint32_t size) {
  return Run([&]() -> uint32_t {
    // Both outputs are required, so a caller interested only in the text must still supply a place
    // for the type. Size 0 must not reach CopyCut, which subtracts 1 from it.
    if (!ValidTarget(callerId, parentPath, name) || type == nullptr || buffer == nullptr || size == 0)
      return kInvalidArgument;
    *type = 0;
    // The type is filled directly in the caller's variable, but the text goes through a local
    // string, because CopyCut needs its length to cut it.
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      std::string answer;
      uint32_t result = c.GetValueByNameAsString_utf8(parentPath, name, *type, answer);
      // Runs also after a failure, so old buffer content never survives past this point. With size
      // 4 the text "12345" arrives as "123", still with the operation's own result; a caller that
      // needs to notice a cut has to compare the text length with size - 1.
      CopyCut(buffer, size, answer);
      return result;
    });
  });
}

// Scalar getters: the caller's variable is written only on success.
template <class Value, class Out, class Get>
uint32_t GetScalar(uint32_t callerId, const char *parentPath, const char *name, Out *out, Get get) {
  // Value is the type the operation fills and Out the type of the caller's variable. Value appears
  // in no parameter, so each getter must name it explicitly, while Out and Get are deduced. The
  // two differ for the bool getter. The references captured by the lambdas are valid because Run
  // and WithClient call them before returning.
  return Run([&]() -> uint32_t {
    if (!ValidTarget(callerId, parentPath, name) || out == nullptr) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      // The operation works on this zero-initialised local, which keeps a half-done or failed call
      // away from the caller's variable.
      Value value{};
      uint32_t result = get(c, value);
      // After a failure the caller still has its earlier value, not 0, so a default stored before
      // the call survives. The cast turns a bool answer into 0 or 1.
      if (result == kOk) *out = static_cast<Out>(value);
      return result;
    });
  });
}

}  // namespace

extern "C" {

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetStringValue(uint32_t callerId, const char *parentPath,
                                                   const char *name, const char *value) {
  // The bytes are handed over without conversion, so this form and the _utf8 form behave alike for
  // the same input.
  return SetString(callerId, parentPath, name, value);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetStringValue_utf8(uint32_t callerId, const char *parentPath,
                                                        const char *name, const char *value) {
  return SetString(callerId, parentPath, name, value);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetStringValue_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                     const SHDC_WCHAR *name, const SHDC_WCHAR *value) {
  // The narrow helper cannot be used because the wide operation takes UTF-16 units, but the checks
  // are the same: an empty value is allowed, a null one is not.
  return Run([&]() -> uint32_t {
    if (!ValidTarget(callerId, parentPath, name) || value == nullptr) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      // Utf16 only changes the pointer type; nothing is copied or converted, so the operation
      // reads the caller's own memory during the call.
      return c.SetStringValue_W(Utf16(parentPath), Utf16(name), Utf16(value));
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetStringValueByName(uint32_t callerId, const char *parentPath,
                                                         const char *name, char *buffer, uint32_t size) {
  // The buffer is cleared on any failure after the argument checks, except when the caller ID is
  // unknown: then the connection step, which does the clearing, never runs.
  return GetString(callerId, parentPath, name, buffer, size);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetStringValueByName_utf8(uint32_t callerId, const char *parentPath,
                                                              const char *name, char *buffer, uint32_t size) {
  return GetString(callerId, parentPath, name, buffer, size);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetStringValueByName_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                           const SHDC_WCHAR *name, SHDC_WCHAR *buffer,
                                                           uint32_t size) {
  return Run([&]() -> uint32_t {
    // The size counts 16-bit units, not bytes. A text of 3 units needs size 4, that is 8 bytes, to
    // leave room for the zero.
    if (!ValidTarget(callerId, parentPath, name) || buffer == nullptr || size == 0) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      std::u16string answer;
      uint32_t result = c.GetStringValueByName_W(Utf16(parentPath), Utf16(name), answer);
      // Unlike the narrow getter, this one leaves the buffer alone on failure or when the text
      // does not fit. A caller must look at the result before reading the buffer, which may still
      // hold an earlier text.
      return CopyExactOrKeep(buffer, size, answer, result);
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetIntValue(uint32_t callerId, const char *parentPath, const char *name,
                                                int32_t value) {
  return Run([&]() -> uint32_t {
    // No range check is made on the number: every int32_t, negative ones included, goes to the
    // connection object.
    if (!ValidTarget(callerId, parentPath, name)) return kInvalidArgument;
    return WithClient(callerId,
                      [&](CSOAPClientWrapper &c) { return c.SetIntValue(parentPath, name, value); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetIntValueByName(uint32_t callerId, const char *parentPath,
                                                      const char *name, int32_t *value) {
  // Value and Out are both int32_t here, so the cast in GetScalar changes nothing; the lambda only
  // picks the operation.
  return GetScalar<int32_t>(callerId, parentPath, name, value, [&](CSOAPClientWrapper &c, int32_t &v) {
    return c.GetIntValueByName(parentPath, name, v);
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetFloatValue(uint32_t callerId, const char *parentPath, const char *name,
                                                  double value) {
  return Run([&]() -> uint32_t {
    // The number is not examined, so infinities and NaN also pass this check and reach the
    // operation.
    if (!ValidTarget(callerId, parentPath, name)) return kInvalidArgument;
    return WithClient(callerId,
                      [&](CSOAPClientWrapper &c) { return c.SetFloatValue(parentPath, name, value); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetFloatValueByName(uint32_t callerId, const char *parentPath,
                                                        const char *name, double *value) {
  // Parent path and name are captured by the lambda because GetScalar checks them but does not
  // pass them to it.
  return GetScalar<double>(callerId, parentPath, name, value, [&](CSOAPClientWrapper &c, double &v) {
    return c.GetFloatValueByName(parentPath, name, v);
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetBoolValue(uint32_t callerId, const char *parentPath, const char *name,
                                                 SHDC_BOOL value) {
  // Any non-zero value is turned into true before it is sent, so 1 and 2 store the same thing.
  return Run([&]() -> uint32_t {
    if (!ValidTarget(callerId, parentPath, name)) return kInvalidArgument;
    return WithClient(callerId,
                      [&](CSOAPClientWrapper &c) { return c.SetBoolValue(parentPath, name, value != 0); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetBoolValueByName(uint32_t callerId, const char *parentPath,
                                                       const char *name, SHDC_BOOL *value) {
  // Value is bool while the caller's variable is an SHDC_BOOL, so the answer is converted on the
  // way out and the caller sees exactly 0 or 1.
  return GetScalar<bool>(callerId, parentPath, name, value, [&](CSOAPClientWrapper &c, bool &v) {
    return c.GetBoolValueByName(parentPath, name, v);
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetValueAsString(uint32_t callerId, const char *parentPath,
                                                     const char *name, const char *value, uint32_t type) {
  // Refusals, including the one for type 0, come from SetAsString, which both narrow names share.
  return SetAsString(callerId, parentPath, name, value, type);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetValueAsString_utf8(uint32_t callerId, const char *parentPath,
                                                          const char *name, const char *value,
                                                          uint32_t type) {
  return SetAsString(callerId, parentPath, name, value, type);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetValueAsString_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                       const SHDC_WCHAR *name, const SHDC_WCHAR *value,
                                                       uint32_t type) {
  return Run([&]() -> uint32_t {
    // The same rules as in SetAsString, repeated for wide texts: type 0 and a null value are
    // refused, an empty value is not.
    if (!ValidTarget(callerId, parentPath, name) || value == nullptr || type == 0) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      return c.SetValueAsString_W(Utf16(parentPath), Utf16(name), Utf16(value), type);
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueByNameAsString(uint32_t callerId, const char *parentPath,
                                                           const char *name, uint32_t *type, char *buffer,
                                                           uint32_t size) {
  // The type variable is cleared before the caller look-up, so an unknown caller ID leaves 0 there
  // but does not touch the buffer.
  return GetAsString(callerId, parentPath, name, type, buffer, size);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueByNameAsString_utf8(uint32_t callerId, const char *parentPath,
                                                                const char *name, uint32_t *type,
                                                                char *buffer, uint32_t size) {
  return GetAsString(callerId, parentPath, name, type, buffer, size);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueByNameAsString_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                             const SHDC_WCHAR *name, uint32_t *type,
                                                             SHDC_WCHAR *buffer, uint32_t size) {
  return Run([&]() -> uint32_t {
    // As in the narrow form, the size must be at least 1; it counts UTF-16 units, and one of them
    // is kept for the zero.
    if (!ValidTarget(callerId, parentPath, name) || type == nullptr || buffer == nullptr || size == 0)
      return kInvalidArgument;
    *type = 0;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      std::u16string answer;
      uint32_t result = c.GetValueByNameAsString_W(Utf16(parentPath), Utf16(name), *type, answer);
      // This form cuts and always overwrites the buffer once the operation has returned, whereas
      // SHDC_GetStringValueByName_W refuses a long text and keeps the buffer. The two must not be
      // swapped for each other.
      CopyCut(buffer, size, answer);
      return result;
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_CreateValue(uint32_t callerId, const char *parentPath, const char *name,
                                                uint32_t type) {
  return Run([&]() -> uint32_t {
    // The type is not checked here; the operation's result decides whether it is acceptable.
    if (!ValidTarget(callerId, parentPath, name)) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) { return c.CreateValue(parentPath, name, type); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_CreateValueEx(uint32_t callerId, const char *parentPath, const char *name,
                                                  uint32_t type, const char *rights) {
  return Run([&]() -> uint32_t {
    // A null rights text is refused, an empty one is passed on. Its length is not checked, unlike
    // in SHDC_SetRights.
    if (!ValidTarget(callerId, parentPath, name) || rights == nullptr) return kInvalidArgument;
    return WithClient(callerId,
                      [&](CSOAPClientWrapper &c) { return c.CreateValueEx(parentPath, name, type, rights); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_DeleteValue(uint32_t callerId, const char *parentPath, const char *name) {
  return Run([&]() -> uint32_t {
    // Whether the value exists is not asked first; the result of the single delete operation is
    // the answer.
    if (!ValidTarget(callerId, parentPath, name)) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) { return c.DeleteValue(parentPath, name); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_ValueExists(uint32_t callerId, const char *parentPath, const char *name,
                                                SHDC_BOOL *exists) {
  return Run([&]() -> uint32_t {
    // A refusal here leaves the flag as it was; past this check it is 0 until a successful answer
    // says otherwise.
    if (!ValidTarget(callerId, parentPath, name) || exists == nullptr) return kInvalidArgument;
    *exists = 0;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      bool value = false;
      uint32_t result = c.ValueExists(parentPath, name, value);
      // Written only on success: a 0 together with a failure code means that the question was not
      // answered, not that the value is absent.
      if (result == kOk) *exists = value ? 1 : 0;
      return result;
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueType(uint32_t callerId, const char *parentPath, const char *name,
                                                 uint32_t *type) {
  return Run([&]() -> uint32_t {
    if (!ValidTarget(callerId, parentPath, name) || type == nullptr) return kInvalidArgument;
    *type = 0;
    // The operation writes the type straight into the caller's variable, which already holds 0 in
    // case nothing is written.
    return WithClient(callerId,
                      [&](CSOAPClientWrapper &c) { return c.GetValueType(parentPath, name, *type); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueInfoByIndex(uint32_t callerId, const char *parentPath,
                                                        uint32_t index, char *name, uint32_t size,
                                                        uint32_t *type) {
  return Run([&]() -> uint32_t {
    // The value is chosen by index, so there is no name to check and ValidTarget does not apply;
    // name is the output buffer here. The index itself is left to the operation.
    if (callerId == 0 || !IsName(parentPath) || name == nullptr || size == 0 || type == nullptr)
      return kInvalidArgument;
    *type = 0;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      std::string answer;
      uint32_t result = c.GetValueInfoByIndex(parentPath, index, answer, *type);
      // The name is cut silently to size - 1 characters. With size 6, "counter" arrives as
      // "count", which no longer names the value, so a caller that goes on to use the name needs a
      // buffer large enough for it.
      CopyCut(name, size, answer);
      return result;
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetRights(uint32_t callerId, const char *parentPath,
                                              const char *memberName, uint32_t memberType,
                                              const char *memberRights) {
  return Run([&]() -> uint32_t {
    // The rights text must be exactly six characters long: "abcde" is refused and so is "abcdefg",
    // while the characters themselves are not examined. The null check has to stand before the
    // length, which reads up to the terminating zero.
    if (!ValidTarget(callerId, parentPath, memberName) || memberRights == nullptr ||
        std::char_traits<char>::length(memberRights) != 6)
      return kInvalidArgument;
    // The member type is passed on without a check, so the operation's result is what tells
    // whether it was accepted.
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      return c.SetRights(parentPath, memberName, memberType, memberRights);
    });
  });
}

}  // extern "C"
