#include "darsk/sync/model/moves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace darsk::sync {
namespace {

std::string show(const MoveRequest& r) {
  std::string parent = r.cur_parent ? r.cur_parent->str() : "/";
  std::string to = r.new_parent.kind == ParentChange::Kind::Unchanged ? "="
                   : r.new_parent.kind == ParentChange::Kind::ToRoot  ? "/"
                                                                      : r.new_parent.parent.str();
  return r.id.str() + " " + parent + ":" + r.cur_name + " -> " + to + ":" +
         r.new_name.value_or("=");
}

ItemId id(const char* text) { return ItemId(text); }

// A request in folder `parent` (nullptr: the sync root).
MoveRequest req(const char* item, const char* parent, const char* cur_name,
                std::optional<std::string> new_name, ParentChange new_parent = {}) {
  MoveRequest r;
  r.id = ItemId(item);
  if (parent) r.cur_parent = ItemId(parent);
  r.cur_name = cur_name;
  r.new_name = std::move(new_name);
  r.new_parent = std::move(new_parent);
  return r;
}

}  // namespace

void PrintTo(const MoveStep& step, std::ostream* os) {
  if (const auto* m = std::get_if<MoveStep::Move>(&step.kind)) {
    *os << "Move(" << show(m->request) << ")";
  } else if (const auto* t = std::get_if<MoveStep::TempRename>(&step.kind)) {
    *os << "TempRename(" << t->id.str() << ", " << t->temp_name << ")";
  } else {
    *os << "Leave(" << std::get<MoveStep::Leave>(step.kind).id.str() << ")";
  }
}
void PrintTo(const MoveRequest& r, std::ostream* os) { *os << show(r); }

namespace {

MoveStep move(MoveRequest r) { return {MoveStep::Move{std::move(r)}}; }
MoveStep temp(const char* item, const char* name) { return {MoveStep::TempRename{id(item), name}}; }

TEST(OrderMoves, EmptyAndIndependentMovesGoInIdOrder) {
  EXPECT_TRUE(order_moves({}).empty());

  const auto b = req("b", nullptr, "b1", "b2");
  const auto a = req("a", "F", "a1", std::nullopt, ParentChange::to_root());
  const auto c = req("c", nullptr, "same", "same");  // destination is its own place
  EXPECT_EQ(order_moves({c, b, a}), (std::vector<MoveStep>{move(a), move(b), move(c)}));
}

TEST(OrderMoves, ChainMovesTheLeaverFirst) {
  // b takes the place a is leaving: a goes first.
  const auto a1 = req("a", nullptr, "x", "y");
  const auto b1 = req("b", nullptr, "w", "x");
  EXPECT_EQ(order_moves({b1, a1}), (std::vector<MoveStep>{move(a1), move(b1)}));

  // a takes the place b is leaving: b goes first.
  const auto a2 = req("a", nullptr, "w", "x");
  const auto b2 = req("b", nullptr, "x", "y");
  EXPECT_EQ(order_moves({a2, b2}), (std::vector<MoveStep>{move(b2), move(a2)}));
}

TEST(OrderMoves, SwapOfNamesInOneFolderUsesOneTemporaryName) {
  const auto a = req("a", "F", "x", "y");
  const auto b = req("b", "F", "y", "x");
  EXPECT_EQ(order_moves({b, a}), (std::vector<MoveStep>{
                                     temp("a", "__darsk_sync_tmp_1"),
                                     move(b),
                                     move(req("a", "F", "__darsk_sync_tmp_1", "y")),
                                 }));
}

TEST(OrderMoves, SwapOfFoldersUnderOneNameRenamesInPlaceFirst) {
  const auto a = req("a", "F1", "n", std::nullopt, ParentChange::under(id("F2")));
  const auto b = req("b", "F2", "n", std::nullopt, ParentChange::under(id("F1")));
  EXPECT_EQ(order_moves({a, b}),
            (std::vector<MoveStep>{
                temp("a", "__darsk_sync_tmp_1"),
                move(b),
                move(req("a", "F1", "__darsk_sync_tmp_1", "n", ParentChange::under(id("F2")))),
            }));
}

TEST(OrderMoves, MovesAcrossFoldersThatSwapNames) {
  // F1/x becomes F2/y while F2/y becomes F1/x.
  const auto a = req("a", "F1", "x", "y", ParentChange::under(id("F2")));
  const auto b = req("b", "F2", "y", "x", ParentChange::under(id("F1")));
  EXPECT_EQ(order_moves({b, a}),
            (std::vector<MoveStep>{
                temp("a", "__darsk_sync_tmp_1"),
                move(b),
                move(req("a", "F1", "__darsk_sync_tmp_1", "y", ParentChange::under(id("F2")))),
            }));
}

TEST(OrderMoves, ThreeRingAndSeparateSwapCountTemporaryNames) {
  // Ring: a x->y, b y->z, c z->x. Swap in another folder: d p->q, e q->p.
  const auto a = req("a", nullptr, "x", "y");
  const auto b = req("b", nullptr, "y", "z");
  const auto c = req("c", nullptr, "z", "x");
  const auto d = req("d", "G", "p", "q");
  const auto e = req("e", "G", "q", "p");
  EXPECT_EQ(order_moves({e, c, a, d, b}), (std::vector<MoveStep>{
                                              temp("a", "__darsk_sync_tmp_1"),
                                              move(c),
                                              move(b),
                                              move(req("a", nullptr, "__darsk_sync_tmp_1", "y")),
                                              temp("d", "__darsk_sync_tmp_2"),
                                              move(e),
                                              move(req("d", "G", "__darsk_sync_tmp_2", "q")),
                                          }));
}

TEST(OrderMoves, ARequestOutsideTheRingIsNeverRenamedForNothing) {
  // a wants the place of b, a member of the swap b <-> c; renaming a would free nothing and,
  // repeated, never end. The ring member b is renamed instead.
  const auto a = req("a", nullptr, "w", "x");
  const auto b = req("b", nullptr, "x", "y");
  const auto c = req("c", nullptr, "y", "x");
  const auto steps = order_moves({a, b, c});
  EXPECT_EQ(steps, (std::vector<MoveStep>{
                       temp("b", "__darsk_sync_tmp_1"),
                       move(a),
                       move(c),  // x is taken by now: the engine's no-replace rename refuses it
                       move(req("b", nullptr, "__darsk_sync_tmp_1", "y")),
                   }));
}

TEST(OrderMoves, WhenNoRenameCanHelpTheRestFollowAsPlainMoves) {
  // Two items already named like temporary names swap names: each is renamed once (to the name
  // it has), and with nothing left to free the two plain moves follow; the engine refuses the
  // first rather than replace the other item.
  const auto a = req("a", nullptr, "__darsk_sync_tmp_1", "__darsk_sync_tmp_2");
  const auto b = req("b", nullptr, "__darsk_sync_tmp_2", "__darsk_sync_tmp_1");
  EXPECT_EQ(order_moves({b, a}), (std::vector<MoveStep>{
                                     temp("a", "__darsk_sync_tmp_1"),
                                     temp("b", "__darsk_sync_tmp_2"),
                                     move(a),
                                     move(b),
                                 }));
}

TEST(OrderMoves, TwoRequestsForOneFreePlaceBothGoInIdOrder) {
  const auto a = req("a", nullptr, "p", "x");
  const auto b = req("b", "F", "q", "x", ParentChange::to_root());
  EXPECT_EQ(order_moves({b, a}), (std::vector<MoveStep>{move(a), move(b)}));
}

// The turn rule written out literally: sort, take the first free request, otherwise rename.
// `mended` selects the rule that always ends; otherwise the smallest id is renamed, as first
// described, and `ended` reports whether that finished within `max_steps`.
struct Pending {
  MoveRequest request;
  bool renamed = false;
};

std::optional<ItemId> dest_parent(const MoveRequest& r) {
  switch (r.new_parent.kind) {
    case ParentChange::Kind::Unchanged: return r.cur_parent;
    case ParentChange::Kind::ToRoot: return std::nullopt;
    case ParentChange::Kind::Under: return r.new_parent.parent;
  }
  return std::nullopt;
}
bool at(const MoveRequest& r, const std::optional<ItemId>& parent, const std::string& name) {
  return r.cur_parent == parent && r.cur_name == name;
}
bool wants(const MoveRequest& r, const MoveRequest& other) {
  return at(other, dest_parent(r), r.new_name.value_or(r.cur_name));
}

std::vector<MoveStep> reference_order(std::vector<MoveRequest> requests, bool mended,
                                      std::size_t max_steps, bool& ended) {
  std::vector<Pending> pending;
  for (auto& r : requests) pending.push_back({std::move(r)});
  std::vector<MoveStep> steps;
  int counter = 0;
  ended = true;
  while (!pending.empty()) {
    if (steps.size() > max_steps) {
      ended = false;
      return steps;
    }
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& x, const Pending& y) {
      return x.request.id < y.request.id;
    });
    auto blocked = [&](std::size_t i) {
      for (std::size_t j = 0; j < pending.size(); ++j) {
        if (pending[j].request.id != pending[i].request.id &&
            wants(pending[i].request, pending[j].request))
          return true;
      }
      return false;
    };
    std::optional<std::size_t> free;
    for (std::size_t i = 0; i < pending.size() && !free; ++i)
      if (!blocked(i)) free = i;
    if (free) {
      steps.push_back(move(pending[*free].request));
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*free));
      continue;
    }
    std::optional<std::size_t> pick;
    if (!mended) pick = 0;
    for (std::size_t i = 0; i < pending.size() && !pick; ++i) {
      if (pending[i].renamed) continue;
      for (std::size_t j = 0; j < pending.size(); ++j)
        if (pending[j].request.id != pending[i].request.id &&
            wants(pending[j].request, pending[i].request))
          pick = i;
    }
    if (!pick) {
      for (auto& p : pending) steps.push_back(move(p.request));
      break;
    }
    Pending p = pending[*pick];
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*pick));
    const std::string name = std::string(kTempNamePrefix) + std::to_string(++counter);
    steps.push_back({MoveStep::TempRename{p.request.id, name}});
    p.request.new_name = p.request.new_name.value_or(p.request.cur_name);
    p.request.cur_name = name;
    p.renamed = true;
    pending.push_back(std::move(p));
  }
  return steps;
}

// Random requests on a handful of places, so that chains, rings and shared destinations abound.
// With `odd_names`, some destinations are named like temporary names, the only way to leave
// requests that no rename can help.
std::vector<MoveRequest> random_requests(std::mt19937& rng, bool allow_repeated_ids,
                                         bool odd_names) {
  const char* folders[] = {nullptr, "F", "G"};
  const char* names[] = {"n0", "n1", "n2", "__darsk_sync_tmp_1", "__darsk_sync_tmp_2"};
  std::uniform_int_distribution<int> count(0, 7), folder(0, 2), name(0, odd_names ? 4 : 2),
      kind(0, 3), id_pick(0, 9);
  std::vector<MoveRequest> out;
  std::vector<std::string> used;
  const int n = count(rng);
  for (int k = 0; k < n; ++k) {
    std::string item = "i" + std::to_string(id_pick(rng));
    if (!allow_repeated_ids && std::ranges::find(used, item) != used.end()) continue;
    used.push_back(item);
    ParentChange parent;
    switch (kind(rng)) {
      case 0: break;
      case 1: parent = ParentChange::to_root(); break;
      default:
        const char* f = folders[1 + folder(rng) % 2];
        parent = ParentChange::under(ItemId(f));
    }
    std::optional<std::string> new_name;
    if (parent.is_unchanged() || kind(rng) < 2) new_name = names[name(rng)];
    out.push_back(req(item.c_str(), folders[folder(rng)], names[name(rng)], new_name, parent));
  }
  return out;
}

TEST(OrderMoves, MatchesTheTurnRuleAndKeepsItsResultsWhereItEnds) {
  std::mt19937 rng(20261216);
  int first_rule_ended = 0;
  for (int round = 0; round < 20000; ++round) {
    const bool odd_names = round % 3 == 0;
    const bool repeated_ids = round % 4 == 0;
    const auto requests = random_requests(rng, repeated_ids, odd_names);
    bool ended = false;
    const auto expected = reference_order(requests, true, 1000, ended);
    ASSERT_TRUE(ended);
    const auto steps = order_moves(requests);
    ASSERT_EQ(steps, expected) << "round " << round;
    ASSERT_LE(steps.size(), 2 * requests.size());

    bool first_ended = false;
    const auto first = reference_order(requests, false, 4 * requests.size() + 8, first_ended);
    // Where ids repeat (the planner never repeats one), a rename that frees nothing can still
    // reorder equal ids and so end; names like temporary ones can make a second rename useful.
    if (first_ended && !odd_names && !repeated_ids) {
      ++first_rule_ended;
      ASSERT_EQ(steps, first) << "round " << round << ::testing::PrintToString(requests);
    }
  }
  EXPECT_GT(first_rule_ended, 5000);
}

}  // namespace
}  // namespace darsk::sync

namespace darsk::sync {
namespace {

TEST(OrderMovesInTree, FolderMovedIntoItsFormerChildWaitsForTheChildToLeave) {
  // A contains B; B goes to the top and A goes into B, in one pass.
  ItemTree tree;
  tree.emplace(ItemId("A"), TreeNode{ItemId("A"), "A", std::nullopt, std::nullopt, true});
  tree.emplace(ItemId("B"), TreeNode{ItemId("B"), "B", ItemId("A"), std::nullopt, true});
  MoveRequest a{ItemId("A"), std::nullopt, "A", std::nullopt, ParentChange::under(ItemId("B"))};
  MoveRequest b{ItemId("B"), ItemId("A"), "B", std::nullopt, ParentChange::to_root()};
  auto steps = order_moves({a, b}, tree);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(std::get<MoveStep::Move>(steps[0].kind).request.id, ItemId("B"));
  EXPECT_EQ(std::get<MoveStep::Move>(steps[1].kind).request.id, ItemId("A"));
}

TEST(OrderMovesInTree, TemporaryNamesSkipNamesTheFolderHolds) {
  ItemTree tree;
  tree.emplace(ItemId("x"), TreeNode{ItemId("x"), "p", std::nullopt, FileContent{}, false});
  tree.emplace(ItemId("y"), TreeNode{ItemId("y"), "q", std::nullopt, FileContent{}, false});
  // Left behind by an interrupted pass.
  tree.emplace(ItemId("z"),
               TreeNode{ItemId("z"), "__darsk_sync_tmp_1", std::nullopt, FileContent{}, false});
  MoveRequest x{ItemId("x"), std::nullopt, "p", "q", ParentChange::unchanged()};
  MoveRequest y{ItemId("y"), std::nullopt, "q", "p", ParentChange::unchanged()};
  auto steps = order_moves({x, y}, tree);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(std::get<MoveStep::TempRename>(steps[0].kind).temp_name, "__darsk_sync_tmp_2");
  // The same moves planned again start again from 1 when nothing holds that name.
  tree.erase(ItemId("z"));
  EXPECT_EQ(std::get<MoveStep::TempRename>(order_moves({x, y}, tree)[0].kind).temp_name,
            "__darsk_sync_tmp_1");
}

// Items deleted in the same pass occupy their places until their Leave step.
TEST(OrderMovesInTree, ADepartingOccupantLeavesBeforeTheMoveOntoItsPlace) {
  ItemTree tree;
  auto add = [&](const char* item, const char* name, const char* parent, bool is_folder) {
    tree.emplace(ItemId(item),
                 TreeNode{ItemId(item), name, parent ? std::optional(ItemId(parent)) : std::nullopt,
                          is_folder ? std::nullopt : std::optional(FileContent{}), is_folder});
  };
  add("a", "a", nullptr, false);   // deleted; b takes its name
  add("b", "b", nullptr, false);
  add("D", "D", nullptr, true);    // deleted once k has left it; m takes its name
  add("k", "k", "D", false);
  add("m", "m", nullptr, true);
  add("z", "z", nullptr, false);   // deleted, in nobody's way
  const MoveRequest b = req("b", nullptr, "b", "a");
  const MoveRequest k = req("k", "D", "k", std::nullopt, ParentChange::to_root());
  const MoveRequest m = req("m", nullptr, "m", "D");

  auto leave = [](const char* item) { return MoveStep{MoveStep::Leave{ItemId(item)}}; };
  EXPECT_EQ(order_moves({m, k, b}, tree, {id("z"), id("D"), id("a")}),
            (std::vector<MoveStep>{leave("a"), move(b), move(k), leave("D"), move(m)}));
  // Without departures the moves keep the order they always had.
  EXPECT_EQ(order_moves({m, k, b}, tree), (std::vector<MoveStep>{move(b), move(k), move(m)}));
  // A departing item with a move of its own is a mover, not an occupant that leaves.
  EXPECT_EQ(order_moves({b}, tree, {id("b")}), (std::vector<MoveStep>{move(b)}));
}

// The service gave an item a name that looks like a temporary one and, in the same pass, deleted
// a folder whose child takes the folder's name in the same parent. The child's temporary name
// must skip the name the first move has just given: the no-replace rename onto it would fail.
TEST(OrderMovesInTree, ATemporaryNameSkipsNamesTheMovesGiveInItsFolder) {
  ItemTree tree;
  tree.emplace(ItemId("b"), TreeNode{ItemId("b"), "b", std::nullopt, FileContent{}, false});
  tree.emplace(ItemId("E"), TreeNode{ItemId("E"), "E", std::nullopt, std::nullopt, true});
  tree.emplace(ItemId("k"), TreeNode{ItemId("k"), "k", ItemId("E"), FileContent{}, false});
  const MoveRequest b = req("b", nullptr, "b", "__darsk_sync_tmp_1");
  const MoveRequest k = req("k", "E", "k", "E", ParentChange::to_root());
  MoveRequest out = k;
  out.new_name = "__darsk_sync_tmp_2";
  const MoveRequest in = req("k", nullptr, "__darsk_sync_tmp_2", "E");
  const MoveStep leave{MoveStep::Leave{id("E")}};
  EXPECT_EQ(order_moves({k, b}, tree, {id("E")}),
            (std::vector<MoveStep>{move(b), move(out), leave, move(in)}));
}

// Folders B and C are deleted while x moves out of C onto B's place and y out of B onto C's: B
// cannot go before y is out, y cannot arrive before C has gone, and C waits for x, which waits
// for B. x first moves out under a temporary name, which lets C go.
TEST(OrderMovesInTree, ItemsCrossingBetweenTwoDepartingFoldersTakeTheirNamesOnceTheyHaveGone) {
  ItemTree tree;
  tree.emplace(ItemId("B"), TreeNode{ItemId("B"), "b", std::nullopt, std::nullopt, true});
  tree.emplace(ItemId("C"), TreeNode{ItemId("C"), "c", std::nullopt, std::nullopt, true});
  tree.emplace(ItemId("x"), TreeNode{ItemId("x"), "d", ItemId("C"), FileContent{}, false});
  tree.emplace(ItemId("y"), TreeNode{ItemId("y"), "a", ItemId("B"), std::nullopt, true});
  const MoveRequest x = req("x", "C", "d", "b", ParentChange::to_root());
  const MoveRequest y = req("y", "B", "a", "c", ParentChange::to_root());
  MoveRequest out = x;
  out.new_name = "__darsk_sync_tmp_1";
  const MoveRequest in = req("x", nullptr, "__darsk_sync_tmp_1", "b");
  auto leave = [](const char* item) { return MoveStep{MoveStep::Leave{ItemId(item)}}; };
  EXPECT_EQ(order_moves({y, x}, tree, {id("C"), id("B")}),
            (std::vector<MoveStep>{move(out), leave("C"), move(y), leave("B"), move(in)}));
}

// D is deleted while its own child k takes D's name: k cannot arrive before D has left, and D
// cannot leave with k inside.
TEST(OrderMovesInTree, AChildTakingItsDepartingFolderPlaceMovesOutFirst) {
  ItemTree tree;
  tree.emplace(ItemId("D"), TreeNode{ItemId("D"), "D", std::nullopt, std::nullopt, true});
  tree.emplace(ItemId("k"), TreeNode{ItemId("k"), "k", ItemId("D"), FileContent{}, false});
  const MoveRequest k = req("k", "D", "k", "D", ParentChange::to_root());
  MoveRequest out = k;
  out.new_name = "__darsk_sync_tmp_1";
  const MoveRequest in = req("k", nullptr, "__darsk_sync_tmp_1", "D");
  EXPECT_EQ(order_moves({k}, tree, {id("D")}),
            (std::vector<MoveStep>{move(out), MoveStep{MoveStep::Leave{id("D")}}, move(in)}));
}

// The turn rule of the overload the planner calls, written out literally: the tree the moves
// start from, and items that leave for good in the same pass. Each turn: the first departure
// (by id) with nothing pending below it leaves; else the first free request (by id) whose
// destination folder is not below itself moves; else the first request whose destination is the
// place of a departing folder above it moves out under a temporary name; else the first request
// not yet renamed whose place another waits for takes a temporary name; else the first request
// that lies in a departing folder and wants the place of another departure moves out under a
// temporary name in its destination folder (unless that folder is inside the departures it
// leaves); else the rest move as they are. A temporary name skips every n that the tree holds
// there, that a pending request stands on or goes to, or that a move already taken went to.
struct TreePending {
  MoveRequest request;
  std::vector<ItemId> departures_above;  // as the tree had it; cleared once moved out
  bool renamed = false;
};
struct TreeDeparture {
  ItemId id;
  std::optional<ItemId> parent;
  std::string name;
  bool gone = false;
};

std::vector<MoveStep> reference_in_tree(std::vector<MoveRequest> requests, const ItemTree& tree,
                                        std::vector<ItemId> departing) {
  std::map<ItemId, std::optional<ItemId>> moved_parent;
  auto current_parent = [&](const ItemId& id) -> std::optional<ItemId> {
    if (auto m = moved_parent.find(id); m != moved_parent.end()) return m->second;
    auto node = tree.find(id);
    if (node == tree.end()) return std::nullopt;
    return node->second.parent;
  };
  std::ranges::sort(requests, [](const MoveRequest& a, const MoveRequest& b) { return a.id < b.id; });
  std::ranges::sort(departing);
  std::vector<TreeDeparture> departures;
  for (const ItemId& d : departing) {
    auto node = tree.find(d);
    if (node == tree.end()) continue;
    if (std::ranges::any_of(requests, [&](const MoveRequest& r) { return r.id == d; })) continue;
    if (std::ranges::any_of(departures, [&](const TreeDeparture& x) { return x.id == d; })) continue;
    const bool wanted = std::ranges::any_of(requests, [&](const MoveRequest& r) {
      return dest_parent(r) == node->second.parent && r.new_name.value_or(r.cur_name) == node->second.name;
    });
    if (wanted) departures.push_back({d, node->second.parent, node->second.name});
  }
  std::vector<TreePending> pending;
  for (MoveRequest& r : requests) {
    TreePending p{r, {}, false};
    std::optional<ItemId> up = current_parent(r.id);
    for (std::size_t steps = 0; up && steps <= tree.size(); ++steps) {
      for (const TreeDeparture& d : departures) {
        if (d.id == *up) p.departures_above.push_back(d.id);
      }
      up = current_parent(*up);
    }
    pending.push_back(std::move(p));
  }
  auto departure = [&](const ItemId& id) -> TreeDeparture& {
    return *std::ranges::find_if(departures, [&](const TreeDeparture& d) { return d.id == id; });
  };
  int counter = 0;
  std::vector<std::pair<std::optional<ItemId>, std::string>> arrived;  // by the moves taken
  auto temp_name = [&](const std::optional<ItemId>& parent) {
    std::string name;
    auto held = [&] {
      for (const auto& [id, node] : tree) {
        if (node.parent == parent && node.name == name && node.name.starts_with(kTempNamePrefix)) return true;
      }
      if (std::ranges::find(arrived, std::pair{parent, name}) != arrived.end()) return true;
      return std::ranges::any_of(pending, [&](const TreePending& p) {
        return at(p.request, parent, name) ||
               (dest_parent(p.request) == parent && p.request.new_name.value_or(p.request.cur_name) == name);
      });
    };
    do {
      name = std::string(kTempNamePrefix) + std::to_string(++counter);
    } while (held());
    return name;
  };
  auto below_itself = [&](const MoveRequest& r) {
    if (r.new_parent.kind != ParentChange::Kind::Under) return false;
    std::optional<ItemId> up = r.new_parent.parent;
    for (std::size_t steps = 0; up && steps <= tree.size() + moved_parent.size(); ++steps) {
      if (*up == r.id) return true;
      up = current_parent(*up);
    }
    return false;
  };
  std::vector<MoveStep> steps;
  while (!pending.empty()) {
    bool left = false;
    for (TreeDeparture& d : departures) {
      if (d.gone) continue;
      const bool below = std::ranges::any_of(pending, [&](const TreePending& p) {
        return std::ranges::find(p.departures_above, d.id) != p.departures_above.end();
      });
      if (below) continue;
      d.gone = true;
      steps.push_back({MoveStep::Leave{d.id}});
      left = true;
      break;
    }
    if (left) continue;
    auto free = std::ranges::find_if(pending, [&](const TreePending& p) {
      const MoveRequest& r = p.request;
      const std::optional<ItemId> parent = dest_parent(r);
      const std::string name = r.new_name.value_or(r.cur_name);
      for (const TreePending& other : pending) {
        if (other.request.id != r.id && at(other.request, parent, name)) return false;
      }
      for (const TreeDeparture& d : departures) {
        if (!d.gone && d.parent == parent && d.name == name) return false;
      }
      return !below_itself(r);
    });
    if (free != pending.end()) {
      moved_parent[free->request.id] = dest_parent(free->request);
      arrived.emplace_back(dest_parent(free->request),
                           free->request.new_name.value_or(free->request.cur_name));
      steps.push_back(move(free->request));
      pending.erase(free);
      continue;
    }
    auto inside = std::ranges::find_if(pending, [&](const TreePending& p) {
      for (const ItemId& above : p.departures_above) {
        const TreeDeparture& d = departure(above);
        if (!d.gone && d.parent == dest_parent(p.request) &&
            d.name == p.request.new_name.value_or(p.request.cur_name)) {
          return true;
        }
      }
      return false;
    });
    auto move_out = [&](std::vector<TreePending>::iterator inside) {
      MoveRequest& r = inside->request;
      const std::optional<ItemId> parent = dest_parent(r);
      const std::string wanted = r.new_name.value_or(r.cur_name);
      MoveRequest out = r;
      out.new_name = temp_name(parent);
      inside->departures_above.clear();
      moved_parent[r.id] = parent;
      r.cur_parent = parent;
      r.cur_name = *out.new_name;
      r.new_name = wanted;
      r.new_parent = ParentChange::unchanged();
      inside->renamed = true;
      steps.push_back(move(std::move(out)));
    };
    if (inside != pending.end()) {
      move_out(inside);
      continue;
    }
    auto breaker = std::ranges::find_if(pending, [&](const TreePending& p) {
      if (p.renamed) return false;
      return std::ranges::any_of(pending, [&](const TreePending& other) {
        return other.request.id != p.request.id && wants(other.request, p.request);
      });
    });
    auto crossing = std::ranges::find_if(pending, [&](const TreePending& p) {
      const MoveRequest& r = p.request;
      if (below_itself(r)) return false;
      if (std::ranges::none_of(p.departures_above, [&](const ItemId& d) { return !departure(d).gone; })) {
        return false;
      }
      const bool wants_a_departing_place = std::ranges::any_of(departures, [&](const TreeDeparture& d) {
        return !d.gone && d.parent == dest_parent(r) && d.name == r.new_name.value_or(r.cur_name);
      });
      if (!wants_a_departing_place) return false;
      std::optional<ItemId> up = dest_parent(r);
      for (std::size_t steps = 0; up && steps <= tree.size() + moved_parent.size(); ++steps) {
        if (std::ranges::find(p.departures_above, *up) != p.departures_above.end()) return false;
        up = current_parent(*up);
      }
      return true;
    });
    if (breaker == pending.end() && crossing != pending.end()) {
      move_out(crossing);
      continue;
    }
    if (breaker == pending.end()) {
      for (TreePending& p : pending) steps.push_back(move(std::move(p.request)));
      break;
    }
    MoveRequest& r = breaker->request;
    const std::string name = temp_name(r.cur_parent);
    steps.push_back({MoveStep::TempRename{r.id, name}});
    r.new_name = r.new_name.value_or(r.cur_name);
    r.cur_name = name;
    breaker->renamed = true;
  }
  return steps;
}

// Random requests in a tree of two folders that may move themselves or be deleted, with other
// deleted items on the places the requests want and, now and then, a name left behind that looks
// like a temporary one.
TEST(OrderMovesInTree, MatchesTheTurnRuleWithTheTreeAndDepartures) {
  std::mt19937 rng(20261217);
  const char* names[] = {"n0", "n1", "F", "G", "__darsk_sync_tmp_1"};
  std::uniform_int_distribution<int> count(0, 7), coin(0, 1), name(0, 3), where(0, 2), pick(0, 11),
      kind(0, 3), odd(0, 9);
  auto folder = [&](int i) -> std::optional<ItemId> {
    if (i == 0) return std::nullopt;
    return ItemId(i == 1 ? "F" : "G");
  };
  for (int round = 0; round < 20000; ++round) {
    ItemTree tree;
    tree.emplace(ItemId("F"), TreeNode{ItemId("F"), "F", std::nullopt, std::nullopt, true});
    tree.emplace(ItemId("G"), TreeNode{ItemId("G"), "G", std::nullopt, std::nullopt, true});
    std::vector<MoveRequest> requests;
    std::vector<ItemId> departing;
    const int n = count(rng);
    for (int k = 0; k < n; ++k) {
      const int p = pick(rng);
      const std::string item = p < 10 ? "i" + std::to_string(p) : (p == 10 ? "F" : "G");
      if (std::ranges::any_of(requests, [&](const MoveRequest& r) { return r.id.str() == item; })) continue;
      MoveRequest r;
      r.id = ItemId(item);
      if (p < 10) {
        r.cur_parent = folder(where(rng));
        r.cur_name = names[name(rng)];
        tree.emplace(r.id, TreeNode{r.id, r.cur_name, r.cur_parent, FileContent{}, false});
      } else {
        r.cur_name = item;
      }
      switch (kind(rng)) {
        case 0: break;
        case 1: r.new_parent = ParentChange::to_root(); break;
        default: r.new_parent = ParentChange::under(*folder(1 + coin(rng)));
      }
      if (r.new_parent.is_unchanged() || coin(rng) == 0) {
        r.new_name = names[odd(rng) == 0 ? 4 : name(rng)];
      }
      requests.push_back(std::move(r));
    }
    // Deleted items: some of the folders, and items standing where requests go.
    for (const char* f : {"F", "G"}) {
      if (odd(rng) < 3) departing.emplace_back(f);
    }
    const int gone = count(rng) / 2;
    for (int k = 0; k < gone; ++k) {
      const ItemId d("d" + std::to_string(k));
      tree.emplace(d, TreeNode{d, names[name(rng)], folder(where(rng)), FileContent{}, false});
      departing.push_back(d);
    }
    if (odd(rng) == 0) {
      const ItemId left("left");
      tree.emplace(left, TreeNode{left, names[4], folder(where(rng)), FileContent{}, false});
    }
    const auto expected = reference_in_tree(requests, tree, departing);
    const auto steps = order_moves(requests, tree, departing);
    ASSERT_EQ(steps, expected) << "round " << round << ::testing::PrintToString(requests);
    ASSERT_LE(steps.size(), 2 * requests.size() + departing.size());
  }
}

}  // namespace
}  // namespace darsk::sync
