// The fault text is one log line even when the runtime's reason spans several (TLS errors do).
#include <gtest/gtest.h>

#include "registry/soap_client_wrapper.h"
#include "stdsoap2.h"

TEST(FaultText, IsOneLineWhateverTheReasonHolds) {
  struct soap *soap = soap_new();
  ASSERT_NE(soap, nullptr);
  EXPECT_EQ(CSOAPClientWrapper::GetFaultText(soap), "");
  soap_sender_fault(soap, "SSL_ERROR_SSL\nerror:0A000086:certificate verify failed\r\nmore",
                    "handshake\nfailed");
  std::string text = CSOAPClientWrapper::GetFaultText(soap);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("SSL_ERROR_SSL error:0A000086:certificate verify failed  more"), std::string::npos);
  EXPECT_NE(text.find("Detail : handshake failed"), std::string::npos);
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
}
