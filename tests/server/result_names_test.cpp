// The public header's names of the reference server's results carry the values the server answers.
#include <gtest/gtest.h>

#include "SHDCli.h"
#include "server/base/result_codes.h"

namespace {

// The header and the server define their numbers separately, so a change to one side alone fails
// here. The pairs are listed by hand: a result code added later is checked only once it has a row.
TEST(ServerResultNames, MatchTheServersResults) {
  struct Pair {
    uint32_t header;
    int server;
  };
  const Pair pairs[] = {
      {SHDC_OK, shd::kOk},
      {SHDC_SRV_NOT_AUTHENTICATED, shd::kNotAuthenticated},
      {SHDC_SRV_BAD_LOGIN, shd::kBadLogin},
      {SHDC_SRV_PATH_NOT_FOUND, shd::kPathNotFound},
      {SHDC_SRV_ALREADY_EXISTS, shd::kAlreadyExists},
      {SHDC_SRV_WRONG_TYPE, shd::kWrongType},
      {SHDC_SRV_ACCESS_DENIED, shd::kAccessDenied},
      {SHDC_SRV_INVALID_ARGUMENT, shd::kInvalidArgument},
      {SHDC_SRV_NOT_EMPTY, shd::kNotEmpty},
      {SHDC_SRV_INDEX_OUT_OF_RANGE, shd::kIndexOutOfRange},
      {SHDC_SRV_MALFORMED_XML, shd::kMalformedXml},
      {SHDC_SRV_NOT_ADMINISTRATOR, shd::kNotAdministrator},
      {SHDC_SRV_REFUSED_PARAMETER, shd::kRefusedParameter},
      {SHDC_SRV_FILE_ERROR, shd::kFileError},
      {SHDC_SRV_TOO_LARGE, shd::kTooLarge},
      {SHDC_SRV_REQUEST_NOT_FOUND, shd::kRequestNotFound},
      {SHDC_SRV_INTERNAL_ERROR, shd::kInternalError},
      {SHDC_SRV_LIMIT_REACHED, shd::kLimitReached},
  };
  for (const Pair &p : pairs) {
    // The trace puts the header's value into a failure message, since the loop's checks look alike
    // for each row.
    SCOPED_TRACE(p.header);
    EXPECT_EQ(p.header, static_cast<uint32_t>(p.server));
    // SHDC_ResultText answers "unknown result" for a value it has no text for, so each code listed
    // must have a text of its own.
    EXPECT_STRNE(SHDC_ResultText(p.header), "unknown result");
  }
}

}  // namespace
