/*
 * Checks the dialog texts that start_failure_text builds for every kind of start failure. Each
 * kind must get the same title, a reason that ends with a full stop and is not shared with any
 * other kind, and advice that quotes the logged detail and ends with the log file's path. A last
 * case, with an empty detail and no log file, checks the advice that tells the user to start the
 * program from a terminal instead.
 */
#include "shell/start_failure.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::shell {
namespace {

// Each failure is told in its own plain words, with what went wrong underneath and where the
// log is (or, without a log file, how to see it).
TEST(StartFailureText, SaysWhatWentWrongWhatToDoAndWhereTheLogIs) {
  // All seven kinds, so a kind added to the enum but left out here is not checked.
  const StartFailureKind kinds[] = {
      StartFailureKind::NoHome,         StartFailureKind::RuntimeFolder,
      StartFailureKind::DataFolderHeld, StartFailureKind::DataFolder,
      StartFailureKind::NoDisplay,      StartFailureKind::SingleInstance,
      StartFailureKind::SetUp};
  // Every reason seen so far; insert reports false for a text already present, which is how two
  // kinds told in the same words get caught.
  std::set<std::string> reasons;
  for (auto kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto text = start_failure_text(
        {kind, "runtime directory: /run/user/1000/quorvel: not a directory"},
        std::filesystem::path("/home/ada/.local/state/com.quorvel.desktop/quorvel.log"));
    EXPECT_EQ(text.title, "Quorvel could not start");
    EXPECT_TRUE(text.reason.ends_with(".")) << text.reason;
    EXPECT_TRUE(reasons.insert(text.reason).second) << "told like another failure: " << text.reason;
    EXPECT_NE(text.advice.find(
                  "What went wrong: runtime directory: /run/user/1000/quorvel: not a directory."),
              std::string::npos);
    EXPECT_TRUE(text.advice.ends_with(
        "The log file: /home/ada/.local/state/com.quorvel.desktop/quorvel.log"))
        << text.advice;
  }
  // An empty detail leaves out the "What went wrong" sentence, and without a log path the advice
  // ends by pointing to a terminal instead.
  const auto without_log = start_failure_text({StartFailureKind::NoHome, ""}, std::nullopt);
  EXPECT_EQ(without_log.advice.find("What went wrong"), std::string::npos);
  EXPECT_TRUE(without_log.advice.ends_with("Start quorvel from a terminal to see its log."));
}

}  // namespace
}  // namespace quorvel::shell
