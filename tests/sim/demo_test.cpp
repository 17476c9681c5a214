// The demo of a whole update, as scripts/demo starts it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sandbox_util.h"

namespace {

#ifdef TARQ_DEMO_PROGRAM

std::vector<std::string> Words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The scenarios of the demo's help: the first word of each line it indents
// under "Scenarios:".
std::vector<std::string> DemoScenarios(const std::string &help) {
    std::istringstream lines(help);
    std::vector<std::string> names;
    bool listed = false;
    for (std::string line; std::getline(lines, line);) {
        if (listed && line.rfind("  ", 0) == 0) {
            names.push_back(Words(line).at(0));
        } else {
            listed = line.find("Scenarios:") != std::string::npos;
        }
    }
    return names;
}

// The script refuses a scenario before the demo is built, from a list of its
// own; that list must name exactly the demo's scenarios, in its order.
TEST(DemoTest, TheScriptKnowsExactlyTheDemosScenarios) {
    const std::string help = sim::RunCapture({TARQ_DEMO_PROGRAM, "--help"}, "/");
    const std::vector<std::string> demo = DemoScenarios(help);
    EXPECT_FALSE(demo.empty()) << help;
    EXPECT_EQ(Words(TARQ_DEMO_SCRIPT_SCENARIOS), demo) << help;
}

#endif

}  // namespace
