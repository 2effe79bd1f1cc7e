// The settings table: every key takes its default and its bounds, and refuses what lies outside
// them with the message that names the key and its range.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

#include "server/service/server_settings.h"

namespace shd_test {
namespace {

using Key = shd::ServerSettingKey;
using Kind = Key::EKind;

bool IsNumber(Kind kind) {
  return kind == Kind::eNumber || kind == Kind::eSeconds || kind == Kind::eSecondsOrNever;
}

// The number a key's target holds, whatever its integer type.
unsigned long long NumberOf(const shd::CServerSettings &settings, const Key &key) {
  unsigned long long n = ~0ull;
  std::visit(
      [&](auto member) {
        using T = std::remove_cv_t<std::remove_reference_t<decltype(settings.*member)>>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
          n = static_cast<unsigned long long>(settings.*member);
      },
      key.target);
  return n;
}

std::string Line(const Key &key, const std::string &value) {
  return "[server]\n" + std::string(key.name) + " = " + value + "\n";
}

TEST(ServiceSettingsTable, EveryKeyTakesItsDefaultAndItsBoundsAndRefusesWhatLiesOutside) {
  const shd::CServerSettings defaults;
  for (const Key &key : shd::CServerSettings::Keys()) {
    SCOPED_TRACE(key.name);
    std::string error;
    if (key.defaultValue != nullptr) {
      shd::CServerSettings settings;
      EXPECT_TRUE(settings.Parse(Line(key, key.defaultValue), &error)) << error;
      if (IsNumber(key.kind)) {
        EXPECT_EQ(NumberOf(defaults, key), std::stoull(key.defaultValue));
      }
    }
    std::string outside;
    if (IsNumber(key.kind)) {
      for (unsigned long long bound : {key.min, key.max}) {
        shd::CServerSettings settings;
        EXPECT_TRUE(settings.Parse(Line(key, std::to_string(bound)), &error)) << error;
        EXPECT_EQ(NumberOf(settings, key), bound);
      }
      if (key.min > 0) {
        shd::CServerSettings below;
        EXPECT_FALSE(below.Parse(Line(key, std::to_string(key.min - 1)), &error));
        EXPECT_EQ(
            error.rfind("settings:2: " + std::string(key.name) + ": must be " + std::to_string(key.min), 0),
            0u)
            << error;
      }
      outside = std::to_string(key.max + 1);
    } else if (key.kind == Kind::eChoice || key.kind == Kind::eLogLevel) {
      outside = "none-of-these";
    } else if (key.kind == Kind::eBool || key.kind == Kind::eLogSwitch) {
      outside = "2";
    } else if (key.kind == Kind::eUrl) {
      outside = "ftp://host/";
    } else if (key.kind == Kind::eNonEmptyText || key.kind == Kind::eEndpointList) {
      outside = "";
    } else {
      shd::CServerSettings settings;  // any text is taken, the empty one too
      EXPECT_TRUE(settings.Parse(Line(key, ""), &error)) << error;
      continue;
    }
    shd::CServerSettings refused;
    EXPECT_FALSE(refused.Parse(Line(key, outside), &error)) << outside;
    EXPECT_EQ(error.rfind("settings:2: " + std::string(key.name) + ": must ", 0), 0u) << error;
  }
}

// --help lists every key of the table, each on a line of its own.
TEST(ServiceSettingsTable, HelpListsEveryKey) {
  const std::string help = shd::CServerSettings::KeysHelp();
  for (const Key &key : shd::CServerSettings::Keys()) {
    const std::string name = std::string(" ") + key.name + " ";
    EXPECT_NE(help.find(name), std::string::npos) << key.name << "\n" << help;
  }
}

}  // namespace
}  // namespace shd_test
