// The node list as the operator types it: what each form gives, and the clear error of each
// mistake; and which node serves which client.
#include "client/node_list.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace qxclient {
namespace {

// Feeds node lists to the parser from one table and checks either the exact nodes or the error,
// then checks the route names and the mapping from client number to node. A row with nodes expects
// success and a round trip through the text form; a row without nodes expects a NodeListError.
struct ListCase {
  const char* name;
  const char* text;
  std::vector<Node> nodes;  // empty: an error whose text holds `error`
  const char* error = "";
};
using qxtestsupport::PrintTo;

// Duplicates are judged after the default port is filled in and without regard to letter case:
// "a,a:3306" repeats a:3306, and "A:1" repeats "a:1".
const ListCase kLists[] = {
    {"OneHostTakesTheDefaultPort", "db1", {{"db1", 3306}}},
    {"OneHostWithPort", "127.0.0.1:13306", {{"127.0.0.1", 13306}}},
    {"SeveralMixed",
     "127.0.0.1:13306, db2 ,db3:3307",
     {{"127.0.0.1", 13306}, {"db2", 3306}, {"db3", 3307}}},
    {"BracketedIpv6WithPort", "[::1]:13306,[::1]", {{"::1", 13306}, {"::1", 3306}}},
    {"BareIpv6TakesNoPort", "::1", {{"::1", 3306}}},
    {"SameHostOtherPort", "h:1,h:2", {{"h", 1}, {"h", 2}}},
    {"Empty", "", {}, "no host given"},
    {"Blank", "  ", {}, "no host given"},
    {"EmptyEntryInTheMiddle", "a,,b", {}, "entry 2 of the node list is empty"},
    {"TrailingComma", "a,b,", {}, "entry 3 of the node list is empty"},
    {"Duplicate", "a:1,b,A:1", {}, "node A:1 is given twice"},
    {"DuplicateByDefaultPort", "a,a:3306", {}, "node a:3306 is given twice"},
    {"PortZero", "a:0", {}, "node 'a:0': the port must be a number from 1 to 65535, got '0'"},
    {"PortTooBig", "a:65536", {}, "got '65536'"},
    {"PortNotANumber", "a:x1", {}, "got 'x1'"},
    {"PortMissingAfterColon", "a:", {}, "got ''"},
    {"NoHost", ":3306", {}, "node ':3306': no host"},
    {"UnclosedBracket", "[::1:3306", {}, "no ']'"},
};

class NodeListParse : public ::testing::TestWithParam<ListCase> {};

TEST_P(NodeListParse, GivesTheNodesOrSaysWhatIsWrong) {
  const ListCase& c = GetParam();
  if (c.nodes.empty()) {
    try {
      parseNodeList(c.text, 3306);
      FAIL() << "accepted";
    } catch (const NodeListError& e) {
      // The expected text is matched as a part of the message, so a row may give just the telling
      // fragment, such as "got 'x1'".
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    return;
  }
  const auto nodes = parseNodeList(c.text, 3306);
  // The read-back below passes 1 as the default port instead of 3306, so a text form that left out
  // a port would turn db1:3306 into db1:1 and fail.
  EXPECT_EQ(nodes, c.nodes);
  // The text form reads back as the same list.
  EXPECT_EQ(parseNodeList(nodeListText(nodes), 1), nodes);
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeListParse, ::testing::ValuesIn(kLists),
                         qxtestsupport::CaseName());

TEST(NodeRoute, RoundRobinByClientNumberTheToolsOwnSessionOnTheFirst) {
  EXPECT_EQ(parseRoute("Round-Robin"), Route::kRoundRobin);
  EXPECT_EQ(parseRoute("first"), Route::kFirst);
  EXPECT_EQ(parseRoute("random"), std::nullopt);
  // Client 0 stays on node 0; from client 1 on the node is (client - 1) mod 3, so client 4 gives 0
  // and client 6 gives 2.
  const std::size_t expected[] = {0, 0, 1, 2, 0, 1, 2, 0};  // clients 0..7 over three nodes
  for (int client = 0; client < 8; ++client) {
    EXPECT_EQ(nodeFor(Route::kRoundRobin, 3, client), expected[client]) << client;
    EXPECT_EQ(nodeFor(Route::kFirst, 3, client), 0u) << client;
    EXPECT_EQ(nodeFor(Route::kRoundRobin, 1, client), 0u) << client;
  }
}

}  // namespace
}  // namespace qxclient
