/*
 * Tests BaseWorker's static helpers. buildTime is computed once on first use. isTimeAcceptable
 * rejects a clock value below the later of the build time and the last document time kept in
 * FrStatus. authorize splits a request into a cashier number byte, a four-byte password and
 * trailing parameters, then checks them against the cashier table loaded from the cashiers file.
 */
#include "core/base_worker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/fr_status.h"
#include "platform/paths.h"
#include "tests/support/fake_env.h"

namespace {

TEST(BuildTime, IsTheBuildDateInLocalTime) {
  // The zone is fixed before the first use, which computes the value once.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(BaseWorker::buildTime(), 1667474661u);  // 2022-11-03 11:24:21 UTC
  ::setenv("TZ", "Europe/Moscow", 1);
  ::tzset();
  EXPECT_EQ(BaseWorker::buildTime(), 1667474661u);  // computed once
}

TEST(TimeAcceptable, NotBeforeTheBuildTimeNorTheLastDocument) {
  // The reset clears the last document time, so only the build time bounds the clock.
  FrStatus::reset();
  const uint32_t built = BaseWorker::buildTime();
  EXPECT_FALSE(BaseWorker::isTimeAcceptable(built - 1));
  EXPECT_TRUE(BaseWorker::isTimeAcceptable(built));

  FrStatus::setLastDocTime(built + 1000);
  EXPECT_FALSE(BaseWorker::isTimeAcceptable(built + 999));
  EXPECT_TRUE(BaseWorker::isTimeAcceptable(built + 1000));

  // A last document before the build time does not lower the bound.
  FrStatus::setLastDocTime(built - 1000);
  EXPECT_FALSE(BaseWorker::isTimeAcceptable(built - 1));
}

// ---- authorize ----------------------------------------------------------

Bytes request(uint8_t cashier, uint32_t password, std::string_view parameters) {
  // Layout read by authorize: the number byte, the password through le::putU32, then the
  // parameters.
  Bytes out(1, static_cast<char>(cashier));
  le::putU32(out, password);
  out += parameters;
  return out;
}

struct AuthCase {
  const char* name;
  Bytes data;
  // Per the table: 0 when accepted, 19 when the request is too short or the number is outside 1 to
  // 20, 18 when the password does not match.
  uint32_t code;
  uint8_t cashierFound;
  Bytes parameters;
};

class Authorize : public testing::TestWithParam<AuthCase> {
 protected:
  void SetUp() override {
    board_.makeDirectory("/nv");
    Cashier c;
    c.number = 7;
    c.rights = 0x0004;
    c.password = 77;
    c.name = "Seven";
    Bytes file(20 * Cashier::kRecordSize, '\0');
    // Cashier 7 goes into slot 6, the number minus one, of a 20-record file; the other slots stay
    // zero.
    file.replace(6 * Cashier::kRecordSize, Cashier::kRecordSize, c.toRecord());
    board_.writeFile(paths::kCashiers, file);
    // The table is read from the file, so it must be loaded after the file is written.
    loadCashiers();
  }
  testing_support::FakeEnv board_;
};

TEST_P(Authorize, GivesCodeCashierAndParameters) {
  const AuthCase& c = GetParam();
  const Authorization a = BaseWorker::authorize(c.data);
  EXPECT_EQ(a.code, c.code);
  EXPECT_EQ(a.ok(), c.code == 0);
  EXPECT_EQ(a.cashier.number, c.cashierFound);
  EXPECT_EQ(a.cashier.rights, c.cashierFound == 7 ? 0x0004 : 0);
  EXPECT_EQ(a.parameters, c.parameters);
}

// FourBytes is one byte short of the number and password. Slot 3 is all zeros, so password 0 is
// still refused with 18, and its rights read as 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Authorize,
    testing::Values(AuthCase{"Empty", "", 19, 0, ""},
                    AuthCase{"FourBytes", Bytes("\x07\x4D\x00\x00", 4), 19, 0, ""},
                    AuthCase{"NumberZero", request(0, 77, "ab"), 19, 0, "ab"},
                    AuthCase{"Number21", request(21, 77, "ab"), 19, 0, "ab"},
                    AuthCase{"WrongPassword", request(7, 78, "ab"), 18, 7, "ab"},
                    AuthCase{"EmptyCashier", request(3, 0, "ab"), 18, 3, "ab"},
                    AuthCase{"Good", request(7, 77, "ab"), 0, 7, "ab"},
                    AuthCase{"GoodWithoutParameters", request(7, 77, ""), 0, 7, ""}),
    [](const testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

}  // namespace
