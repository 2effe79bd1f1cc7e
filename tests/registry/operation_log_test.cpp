// The log prefix of every remote operation of the registry client, seen through its missing
// initialisation line (the one line an operation writes without a server): each operation logs
// under its own name, but for the few whose lines have always read otherwise.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "registry/soap_client_wrapper.h"
#include "registry_test_support.h"

namespace {

// Pairs one remote operation with the log prefix expected from it. The prefix is compared as it
// stands, so the word "error" belongs to the row where the operation logs it: the two Remove rows
// for notifications have none.
struct OperationCase {
  const char *line;
  // Lambdas with different captures have different types, and std::function lets them share one
  // array. The client comes in as an argument rather than a capture, so the loop can hand each row
  // a new one.
  std::function<uint32_t(CSOAPClientWrapper &)> call;
};

// The table is written by hand, so a new operation is covered only once it gets a row here. A
// row's prefix can differ from the method it calls: AddRichNotification is expected to log as
// AddNotificationEx, GetXMLDataTree_W as GetXMLDataTree, and SetValueAsString_utf8 as
// SetValueAsString.
TEST(OperationLog, EveryOperationWritesItsOwnMissingInitialisationLine) {
  // Output arguments for the rows that need one. The lambdas capture them by reference, so they
  // must be declared before the table and outlive it. Rows share them freely because their
  // contents are not checked afterwards.
  std::string s;
  std::u16string w;
  uint32_t u = 0;
  int32_t i = 0;
  double d = 0;
  bool b = false;
  // Rows capture with [&] only where the operation fills an output argument; the others pass
  // literals. GetXMLDataTree is listed with both values of its flag, since both are expected to
  // give the same line.
  const OperationCase cases[] = {
      {"Connect error", [](CSOAPClientWrapper &c) { return c.Connect("http://127.0.0.1:1"); }},
      {"DisConnect error", [](CSOAPClientWrapper &c) { return c.DisConnect(); }},
      {"GetServerVersion error", [&](CSOAPClientWrapper &c) { return c.GetServerVersion(s); }},
      {"AdminCommand error", [](CSOAPClientWrapper &c) { return c.AdminCommand(3, "f"); }},
      {"AddNotification error", [&](CSOAPClientWrapper &c) { return c.AddNotification("/", u); }},
      {"AddNotificationEx error", [&](CSOAPClientWrapper &c) { return c.AddNotificationEx("/", u, 1); }},
      {"AddNotificationEx error",
       [&](CSOAPClientWrapper &c) { return c.AddRichNotification("/", u, 1, "x"); }},
      {"RemoveNotification", [](CSOAPClientWrapper &c) { return c.RemoveNotification(1); }},
      {"RemoveAllNotifications", [](CSOAPClientWrapper &c) { return c.RemoveAllNotifications(); }},
      {"CreateDirectory error", [](CSOAPClientWrapper &c) { return c.CreateDirectory("/", "d", "r"); }},
      {"DirExists error", [&](CSOAPClientWrapper &c) { return c.DirExists("/", "d", b); }},
      {"RenameDir error", [](CSOAPClientWrapper &c) { return c.RenameDir("/", "a", "b"); }},
      {"GetNumberOfSubdirs error", [&](CSOAPClientWrapper &c) { return c.GetNumberOfSubdirs("/", u); }},
      {"GetSubdirByIndex error", [&](CSOAPClientWrapper &c) { return c.GetSubdirByIndex("/", 0, s); }},
      {"DeleteDirectory error", [](CSOAPClientWrapper &c) { return c.DeleteDirectory("/", "d", true); }},
      {"GetXMLDataTree error", [&](CSOAPClientWrapper &c) { return c.GetXMLDataTree("/", s, false); }},
      {"GetXMLDataTree error", [&](CSOAPClientWrapper &c) { return c.GetXMLDataTree("/", s, true); }},
      {"GetXMLDataTree error", [&](CSOAPClientWrapper &c) { return c.GetXMLDataTree_W(u"/", w); }},
      {"AddXMLDataTree error", [](CSOAPClientWrapper &c) { return c.AddXMLDataTree("/", "<a/>"); }},
      {"AddXMLDataTree_W error", [](CSOAPClientWrapper &c) { return c.AddXMLDataTree_W(u"/", u"<a/>"); }},
      {"SetXMLDataTree error", [](CSOAPClientWrapper &c) { return c.SetXMLDataTree("/", "<a/>"); }},
      {"SetXMLDataTree_W error", [](CSOAPClientWrapper &c) { return c.SetXMLDataTree_W(u"/", u"<a/>"); }},
      {"GetNumberOfValues error", [&](CSOAPClientWrapper &c) { return c.GetNumberOfValues("/", u); }},
      {"GetValueInfoByIndex error",
       [&](CSOAPClientWrapper &c) { return c.GetValueInfoByIndex("/", 0, s, u); }},
      {"CreateValue error", [](CSOAPClientWrapper &c) { return c.CreateValue("/", "v", 2); }},
      {"CreateValueEx error", [](CSOAPClientWrapper &c) { return c.CreateValueEx("/", "v", 2, "r"); }},
      {"ValueExists error", [&](CSOAPClientWrapper &c) { return c.ValueExists("/", "v", b); }},
      {"GetValueType error", [&](CSOAPClientWrapper &c) { return c.GetValueType("/", "v", u); }},
      {"DeleteValue error", [](CSOAPClientWrapper &c) { return c.DeleteValue("/", "v"); }},
      {"SetIntValue error", [](CSOAPClientWrapper &c) { return c.SetIntValue("/", "v", 1); }},
      {"GetIntValueByName error", [&](CSOAPClientWrapper &c) { return c.GetIntValueByName("/", "v", i); }},
      {"SetFloatValue error", [](CSOAPClientWrapper &c) { return c.SetFloatValue("/", "v", 1.5); }},
      {"GetFloatValueByName error",
       [&](CSOAPClientWrapper &c) { return c.GetFloatValueByName("/", "v", d); }},
      {"SetBoolValue error", [](CSOAPClientWrapper &c) { return c.SetBoolValue("/", "v", true); }},
      {"GetBoolValueByName error", [&](CSOAPClientWrapper &c) { return c.GetBoolValueByName("/", "v", b); }},
      {"SetStringValue_utf8 error",
       [](CSOAPClientWrapper &c) { return c.SetStringValue_utf8("/", "v", "t"); }},
      {"SetStringValue_W error", [](CSOAPClientWrapper &c) { return c.SetStringValue_W(u"/", u"v", u"t"); }},
      {"GetStringValueByName_utf8 error",
       [&](CSOAPClientWrapper &c) { return c.GetStringValueByName_utf8("/", "v", s); }},
      {"GetStringValueByName_W error",
       [&](CSOAPClientWrapper &c) { return c.GetStringValueByName_W(u"/", u"v", w); }},
      {"SetValueAsString error",
       [](CSOAPClientWrapper &c) { return c.SetValueAsString_utf8("/", "v", "1", 2); }},
      {"SetValueAsString_W error",
       [](CSOAPClientWrapper &c) { return c.SetValueAsString_W(u"/", u"v", u"1", 2); }},
      {"GetValueByNameAsString_utf8 error",
       [&](CSOAPClientWrapper &c) { return c.GetValueByNameAsString_utf8("/", "v", u, s); }},
      {"GetValueByNameAsString_W error",
       [&](CSOAPClientWrapper &c) { return c.GetValueByNameAsString_W(u"/", u"v", u, w); }},
      {"SetRights error", [](CSOAPClientWrapper &c) { return c.SetRights("/", "m", 0, "r"); }},
  };
  for (const OperationCase &c : cases) {
    // The checks below do not stop the loop, so a failure needs the row's prefix to be traceable.
    // Rows with the same prefix, such as the three for GetXMLDataTree, look alike in the trace.
    SCOPED_TRACE(c.line);
    // A new client for each row keeps anything an earlier call, such as Connect, may have set from
    // reaching the next one.
    CSOAPClientWrapper client("user", "pw");  // never initialised: no context
    // Scoped to one pass of the loop, because the comparison below expects the lines of this row's
    // call alone.
    regtest::CLogCapture log;
    EXPECT_EQ(3u, c.call(client));
    // Comparing the whole list fails on a missing line and on an extra one as well as on a wrong
    // prefix. For the first row the list must be exactly "Connect error: missing initialisation".
    EXPECT_EQ(std::vector<std::string>{std::string(c.line) + ": missing initialisation"}, log.Lines());
  }
}

}  // namespace
