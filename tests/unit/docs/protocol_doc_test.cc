// docs/protocol.md and the command table it is written from, held to the
// firmware: the committed document is the one the table gives, the table
// names every command the firmware serves (with who answers it) and every
// result code it defines, and the reply layouts are as long as the device's
// replies.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "core/core_worker.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "host/link_names.h"
#include "host/protocol_doc.h"
#include "link/direct_commands.h"
#include "tests/support/exec_only_queue.h"
#include "tests/support/fake_env.h"
#include "tests/support/source_tree.h"
#include "tests/support/test_documents.h"
#include "tests/unit/docs/reply_size.h"

namespace {

// The link's poll of the printer (status report) answered without a core
// thread: the printer state is not what these tests look at.
class ProtocolDocPollQueue : public testing_support::ExecOnlyQueue {
 public:
  bool exec(const CoreTransaction&, CoreApiResult& result) override {
    result = CoreApiResult(rc::kOk);
    return true;
  }
};

TEST(ProtocolDoc, CommittedDocumentIsTheOneTheTableGives) {
  const std::string committed = testing_support::readSourceFile("docs/protocol.md");
  ASSERT_FALSE(committed.empty()) << "missing " << testing_support::sourcePath("docs/protocol.md");
  EXPECT_TRUE(committed == host::protocolDocument())
      << "docs/protocol.md differs from the command table (host/link_names.cc). Regenerate "
         "it and commit the result:\n  cmake --build build --target okta-docgen && "
         "build/okta-docgen docs/protocol.md";
}

// Every `inline constexpr uint32_t kName = N;` of core/result_codes.h is in
// the table under its name, and the table holds no code the header lacks.
TEST(ProtocolDoc, ResultCodeTableIsTheFirmwaresList) {
  const std::string header = testing_support::readSourceFile("src/core/result_codes.h");
  ASSERT_FALSE(header.empty());
  std::map<std::string, unsigned> defined;
  const std::regex constant(R"(inline\s+constexpr\s+uint32_t\s+(k\w+)\s*=\s*(\d+)\s*;)");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), constant);
       it != std::sregex_iterator(); ++it) {
    defined[(*it)[1]] = static_cast<unsigned>(std::stoul((*it)[2]));
  }
  ASSERT_GT(defined.size(), 40u);  // the pattern still matches the header's form

  std::map<std::string, unsigned> tabled;
  for (const host::ResultCodeInfo& r : host::resultCodes()) {
    EXPECT_TRUE(tabled.emplace(r.constant, r.code).second) << "twice: " << r.constant;
    EXPECT_STRNE(r.meaning, "") << r.constant;
  }
  for (const auto& [name, code] : defined) {
    const auto it = tabled.find(name);
    EXPECT_TRUE(it != tabled.end() && it->second == code)
        << "core/result_codes.h defines " << name << " = " << code
        << ", which the result code table (host/link_names.cc) lacks";
  }
  for (const auto& [name, code] : tabled) {
    EXPECT_TRUE(defined.count(name)) << "the table names " << name << " = " << code
                                     << ", which core/result_codes.h does not define";
  }

  // Each command's results are codes the table explains.
  for (const host::CommandInfo& c : host::commands()) {
    for (uint32_t code : c.results) {
      EXPECT_STRNE(host::codeMeaning(static_cast<uint8_t>(code)), "error")
          << c.name << " answers " << code;
    }
  }
}

// Who serves each of the 256 codes, asked of the firmware itself: the link's
// direct commands first, as the link does, then the core's dispatch.
TEST(ProtocolDoc, TableHoldsEveryCommandTheFirmwareServesAndWhoAnswers) {
  testing_support::FakeEnv board;
  FrStatus::reset();
  ProtocolDocPollQueue queue;
  CoreWorker worker;
  worker.printer().setSleeper([](unsigned) {});
  for (unsigned code = 0; code < 256; ++code) {
    const CoreTransaction request(code, 9, "abc");
    CoreApiResult result;
    std::optional<host::Answerer> served;
    if (serveDirectCommand(request, result, queue)) {
      served = host::Answerer::kLink;
    } else if (worker.dispatch(request).code() != rc::kNotServed) {
      served = host::Answerer::kCore;
    }
    const host::CommandInfo* tabled = host::findCommand(static_cast<uint8_t>(code));
    if (!served) {
      EXPECT_EQ(tabled, nullptr) << "the table names code " << code
                                 << ", which the firmware does not serve";
      continue;
    }
    ASSERT_NE(tabled, nullptr) << "the firmware serves code " << code
                               << ", which the table (host/link_names.cc) lacks";
    EXPECT_TRUE(tabled->answerer == *served)
        << tabled->name << ": the firmware answers it in the "
        << (*served == host::Answerer::kLink ? "link" : "core") << ", the table says otherwise";
  }
}

TEST(ProtocolDoc, FixedRepliesAreAsLongAsTheDevicesAnswers) {
  testing_support::FakeEnv board;
  FrStatus::reset();
  testing_support::TestDevice::install();
  ProtocolDocPollQueue queue;
  CoreWorker worker;
  for (const uint8_t code : {3, 16, 48, 49, 50, 51}) {
    const host::CommandInfo* c = host::findCommand(code);
    ASSERT_NE(c, nullptr) << unsigned(code);
    const CoreTransaction request(code, 9, "");
    CoreApiResult result;
    if (!serveDirectCommand(request, result, queue)) result = worker.dispatch(request);
    ASSERT_EQ(result.code(), rc::kOk) << c->name;
    EXPECT_EQ(docs_testing::fixedReplySize(*c), static_cast<int>(result.data().size())) << c->name;
  }
}

}  // namespace
