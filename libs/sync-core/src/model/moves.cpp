// Move ordering with an index of places, so that a pass with thousands of moves stays fast.
//
// Each turn the pending request that goes is the first, in (id, arrival) order, whose
// destination no pending request of another id occupies. The index keeps, for every place, the
// pending requests standing on it and those waiting for it; a request's blocked state can only
// change when a request leaves or enters its destination, so only those waiters are looked at
// again after a step. A departing item (deleted in the same pass) occupies its place until its
// Leave step, which comes first in the turn in which nothing pending lies below it any more.
#include "darsk/sync/model/moves.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace darsk::sync {
namespace {

struct Place {
  std::optional<ItemId> parent;
  std::string name;

  friend bool operator==(const Place&, const Place&) = default;
};

struct PlaceHash {
  std::size_t operator()(const Place& place) const noexcept {
    std::size_t h = std::hash<std::string>{}(place.name);
    if (place.parent) {
      h ^= std::hash<ItemId>{}(*place.parent) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

Place current_place(const MoveRequest& request) {
  return {request.cur_parent, request.cur_name};
}

Place destination(const MoveRequest& request) {
  std::optional<ItemId> parent;
  switch (request.new_parent.kind) {
    case ParentChange::Kind::Unchanged: parent = request.cur_parent; break;
    case ParentChange::Kind::ToRoot: break;
    case ParentChange::Kind::Under: parent = request.new_parent.parent; break;
  }
  return {std::move(parent), request.new_name.value_or(request.cur_name)};
}

// Pending requests of one place; a place rarely holds more than one.
using PlaceIndex = std::unordered_map<Place, std::vector<std::size_t>, PlaceHash>;

void erase_from(PlaceIndex& index, const Place& place, std::size_t request) {
  auto it = index.find(place);
  if (it == index.end()) return;
  std::erase(it->second, request);
  if (it->second.empty()) index.erase(it);
}

class MoveOrderer {
 public:
  MoveOrderer(std::vector<MoveRequest> requests, const LayeredTree* tree,
              const std::vector<ItemId>& departing = {})
      : requests_(std::move(requests)), tree_(tree) {
    if (tree_ != nullptr) {
      tree_->for_each([&](const TreeNode& node) {
        if (node.name.starts_with(kTempNamePrefix)) held_temp_names_.insert({node.parent, node.name});
      });
    }
    const std::size_t n = requests_.size();
    std::vector<std::size_t> by_id(n);
    std::iota(by_id.begin(), by_id.end(), std::size_t{0});
    std::stable_sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) {
      return requests_[a].id < requests_[b].id;
    });
    // Equal ids share a rank: a request is never blocked by one of its own id.
    rank_.resize(n);
    seq_.resize(n);
    renamed_.assign(n, false);
    for (std::size_t pos = 0; pos < n; ++pos) {
      const std::size_t i = by_id[pos];
      const bool same_as_previous = pos > 0 && requests_[by_id[pos - 1]].id == requests_[i].id;
      rank_[i] = same_as_previous ? rank_[by_id[pos - 1]] : pos;
      seq_[i] = pos;
      occupants_[current_place(requests_[i])].push_back(i);
      waiting_[destination(requests_[i])].push_back(i);
      pending_.insert(key(i));
    }
    next_seq_ = n;
    if (tree_ != nullptr) index_departures(departing);
    for (std::size_t i = 0; i < n; ++i) refresh(i);
  }

  std::vector<MoveStep> run() {
    std::vector<MoveStep> steps;
    steps.reserve(requests_.size());
    while (!pending_.empty()) {
      if (const std::optional<std::size_t> d = first_departure_ready(); d) {
        steps.push_back({leave(*d)});
        continue;
      }
      if (const std::optional<std::size_t> i = first_ready(); i) {
        steps.push_back({MoveStep::Move{take(*i)}});
        continue;
      }
      if (const std::optional<std::size_t> i = first_below_its_departure(); i) {
        steps.push_back({move_out_to_temporary(*i)});
        continue;
      }
      const std::optional<std::size_t> breaker = first_ring_breaker();
      if (!breaker) {
        if (const std::optional<std::size_t> i = first_held_in_a_departure(); i) {
          steps.push_back({move_out_to_temporary(*i)});
          continue;
        }
        // Only requests that want a place already taken are left; see the header.
        while (!pending_.empty()) {
          steps.push_back({MoveStep::Move{take(std::get<2>(*pending_.begin()))}});
        }
        break;
      }
      steps.push_back({rename_to_temporary(*breaker)});
    }
    return steps;
  }

 private:
  using Key = std::tuple<std::size_t, std::size_t, std::size_t>;  // rank, arrival, request

  Key key(std::size_t i) const { return {rank_[i], seq_[i], i}; }

  bool has_other_id(const PlaceIndex& index, const Place& place, std::size_t i) const {
    auto it = index.find(place);
    if (it == index.end()) return false;
    return std::ranges::any_of(it->second, [&](std::size_t j) { return rank_[j] != rank_[i]; });
  }

  void refresh(std::size_t i) {
    const Place wanted = destination(requests_[i]);
    if (has_other_id(occupants_, wanted, i) || departing_places_.contains(wanted)) {
      ready_.erase(key(i));
    } else {
      ready_.insert(key(i));
    }
  }

  void refresh_waiters(const Place& place) {
    auto it = waiting_.find(place);
    if (it == waiting_.end()) return;
    for (std::size_t j : it->second) refresh(j);
  }

  std::optional<ItemId> current_parent(const ItemId& id) const {
    if (auto moved = moved_parent_.find(id); moved != moved_parent_.end()) return moved->second;
    if (tree_ == nullptr) return std::nullopt;
    const TreeNode* node = tree_->find(id);
    if (node == nullptr) return std::nullopt;
    return node->parent;
  }

  // True while the destination folder of request i lies at or below the item itself.
  bool below_itself(std::size_t i) const {
    if (tree_ == nullptr) return false;
    const MoveRequest& request = requests_[i];
    if (request.new_parent.kind != ParentChange::Kind::Under) return false;
    std::optional<ItemId> up = request.new_parent.parent;
    for (std::size_t steps = 0; up && steps <= tree_->size_bound() + moved_parent_.size(); ++steps) {
      if (*up == request.id) return true;
      up = current_parent(*up);
    }
    return false;
  }

  std::optional<std::size_t> first_ready() const {
    for (const Key& k : ready_) {
      const std::size_t i = std::get<2>(k);
      if (!below_itself(i)) return i;
    }
    return std::nullopt;
  }

  // Taken: held in the tree, stood on or waited for by a pending request, or entered by a move
  // that already went (the service may have given an item a temporary-looking name, and its move
  // runs before a later temporary rename in the same folder).
  bool temp_name_taken(const Place& place) const {
    if (tree_ == nullptr) return false;
    return held_temp_names_.contains(place) || occupants_.contains(place) ||
           waiting_.contains(place);
  }

  // A departing item stands in a move's way only while it is there; it may go once nothing
  // pending below it still has to be moved out.
  struct Departure {
    ItemId id;
    Place place;
    std::size_t pending_below = 0;
    bool gone = false;
  };

  void index_departures(const std::vector<ItemId>& departing) {
    std::unordered_set<ItemId> moving;
    for (const MoveRequest& request : requests_) moving.insert(request.id);
    std::unordered_map<ItemId, std::size_t> by_id;
    std::vector<ItemId> in_order = departing;  // ties go by id, as among the moves
    std::ranges::sort(in_order);
    for (const ItemId& id : in_order) {
      const TreeNode* node = tree_->find(id);
      if (node == nullptr || moving.contains(id) || by_id.contains(id)) continue;
      Place place{node->parent, node->name};
      if (!waiting_.contains(place)) continue;
      by_id.emplace(id, departures_.size());
      ++departing_places_[place];
      departures_.push_back({id, std::move(place)});
    }
    departures_above_.resize(requests_.size());
    if (departures_.empty()) return;
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      std::optional<ItemId> up = current_parent(requests_[i].id);
      for (std::size_t steps = 0; up && steps <= tree_->size_bound(); ++steps) {
        if (auto d = by_id.find(*up); d != by_id.end()) {
          departures_above_[i].push_back(d->second);
          ++departures_[d->second].pending_below;
        }
        up = current_parent(*up);
      }
    }
  }

  std::optional<std::size_t> first_departure_ready() const {
    for (std::size_t d = 0; d < departures_.size(); ++d) {
      if (!departures_[d].gone && departures_[d].pending_below == 0) return d;
    }
    return std::nullopt;
  }

  MoveStep leave(std::size_t d) {
    Departure& departure = departures_[d];
    departure.gone = true;
    if (auto it = departing_places_.find(departure.place); --it->second == 0) {
      departing_places_.erase(it);
    }
    refresh_waiters(departure.place);
    return {MoveStep::Leave{departure.id}};
  }

  // Removes a pending request and hands it over for its Move step.
  MoveRequest take(std::size_t i) {
    if (i < departures_above_.size()) {
      for (std::size_t d : departures_above_[i]) --departures_[d].pending_below;
    }
    if (tree_ != nullptr) {
      Place arrived = destination(requests_[i]);
      moved_parent_.insert_or_assign(requests_[i].id, arrived.parent);
      if (arrived.name.starts_with(kTempNamePrefix)) held_temp_names_.insert(std::move(arrived));
    }
    pending_.erase(key(i));
    ready_.erase(key(i));
    const Place left = current_place(requests_[i]);
    erase_from(occupants_, left, i);
    erase_from(waiting_, destination(requests_[i]), i);
    refresh_waiters(left);
    return std::move(requests_[i]);
  }

  // A request whose destination is the place of a departing folder above it: the folder cannot
  // go before the item is out, and the item cannot arrive before the folder has gone.
  std::optional<std::size_t> first_below_its_departure() const {
    for (const Key& k : pending_) {
      const std::size_t i = std::get<2>(k);
      if (i >= departures_above_.size()) continue;
      const Place wanted = destination(requests_[i]);
      for (std::size_t d : departures_above_[i]) {
        if (!departures_[d].gone && departures_[d].place == wanted) return i;
      }
    }
    return std::nullopt;
  }

  // A request that lies below a departing folder and waits for the place of another departure,
  // whose own turn waits for a move out from below it in return (items crossing between two
  // folders deleted in the pass, each taking the other folder's name). Moving one out to its
  // destination folder lets the folder above it go. Only where that folder is not below the
  // departures the item leaves, or the item would stay inside them.
  std::optional<std::size_t> first_held_in_a_departure() const {
    for (const Key& k : pending_) {
      const std::size_t i = std::get<2>(k);
      if (i >= departures_above_.size() || below_itself(i)) continue;
      const bool inside = std::ranges::any_of(departures_above_[i], [&](std::size_t d) {
        return !departures_[d].gone;
      });
      if (!inside || !departing_places_.contains(destination(requests_[i]))) continue;
      bool leaves = true;
      std::optional<ItemId> up = destination(requests_[i]).parent;
      for (std::size_t steps = 0; up && leaves && steps <= tree_->size_bound() + moved_parent_.size();
           ++steps) {
        leaves = std::ranges::none_of(departures_above_[i], [&](std::size_t d) {
          return departures_[d].id == *up;
        });
        up = current_parent(*up);
      }
      if (leaves) return i;
    }
    return std::nullopt;
  }

  // Moves the item out of the departing folders, under a temporary name in its destination
  // folder; what is left of its request is the rename to its wanted name once the folder has gone.
  MoveStep move_out_to_temporary(std::size_t i) {
    MoveRequest& request = requests_[i];
    const Place left = current_place(request);
    const Place wanted = destination(request);
    std::string temp_name = next_temp_name(wanted.parent);

    MoveRequest out = request;
    out.new_name = temp_name;
    for (std::size_t d : departures_above_[i]) --departures_[d].pending_below;
    departures_above_[i].clear();
    moved_parent_.insert_or_assign(request.id, wanted.parent);

    unqueue(i, left);
    request.cur_parent = wanted.parent;
    request.cur_name = std::move(temp_name);
    request.new_name = wanted.name;
    request.new_parent = ParentChange::unchanged();
    requeue_renamed(i, left);
    return {MoveStep::Move{std::move(out)}};
  }

  // A rename frees a place only when another request waits for it; renaming any other request
  // would free nothing and could repeat for ever.
  std::optional<std::size_t> first_ring_breaker() const {
    for (const Key& k : pending_) {
      const std::size_t i = std::get<2>(k);
      if (!renamed_[i] && has_other_id(waiting_, current_place(requests_[i]), i)) return i;
    }
    return std::nullopt;
  }

  MoveStep rename_to_temporary(std::size_t i) {
    MoveRequest& request = requests_[i];
    const Place left = current_place(request);
    std::string temp_name = next_temp_name(request.cur_parent);

    unqueue(i, left);
    // The destination stays as it was: the old name becomes the explicit new name.
    if (!request.new_name) request.new_name = request.cur_name;
    request.cur_name = temp_name;
    requeue_renamed(i, left);
    return {MoveStep::TempRename{request.id, std::move(temp_name)}};
  }

  // The next temporary name that `parent` holds neither in the tree nor among the requests.
  std::string next_temp_name(const std::optional<ItemId>& parent) {
    std::string name;
    do {
      name = std::string(kTempNamePrefix) + std::to_string(++temp_counter_);
    } while (temp_name_taken({parent, name}));
    return name;
  }

  // Takes request i, standing at `place`, out of the queue and the index while it changes.
  void unqueue(std::size_t i, const Place& place) {
    pending_.erase(key(i));
    ready_.erase(key(i));
    erase_from(occupants_, place, i);
  }

  // Puts request i, now under a temporary name, back behind the others; whoever waited for the
  // place it left or the one it entered is looked at again.
  void requeue_renamed(std::size_t i, const Place& left) {
    renamed_[i] = true;
    seq_[i] = next_seq_++;
    pending_.insert(key(i));
    const Place entered = current_place(requests_[i]);
    occupants_[entered].push_back(i);
    refresh_waiters(left);
    refresh_waiters(entered);
    refresh(i);
  }

  std::vector<MoveRequest> requests_;
  std::vector<std::size_t> rank_;
  std::vector<std::size_t> seq_;
  std::vector<bool> renamed_;
  std::size_t next_seq_ = 0;
  std::size_t temp_counter_ = 0;
  PlaceIndex occupants_;
  PlaceIndex waiting_;
  std::set<Key> pending_;
  std::set<Key> ready_;
  const LayeredTree* tree_ = nullptr;
  std::unordered_map<ItemId, std::optional<ItemId>> moved_parent_;
  std::unordered_set<Place, PlaceHash> held_temp_names_;
  std::vector<Departure> departures_;
  std::unordered_map<Place, std::size_t, PlaceHash> departing_places_;  // departures not gone yet
  std::vector<std::vector<std::size_t>> departures_above_;  // per request
};

}  // namespace

std::vector<MoveStep> order_moves(std::vector<MoveRequest> requests) {
  return MoveOrderer(std::move(requests), nullptr).run();
}

std::vector<MoveStep> order_moves(std::vector<MoveRequest> requests, const ItemTree& tree) {
  const LayeredTree view(tree);
  return MoveOrderer(std::move(requests), &view).run();
}

std::vector<MoveStep> order_moves(std::vector<MoveRequest> requests, const ItemTree& tree,
                                  const std::vector<ItemId>& departing) {
  const LayeredTree view(tree);
  return MoveOrderer(std::move(requests), &view, departing).run();
}

std::vector<MoveStep> order_moves(std::vector<MoveRequest> requests, const LayeredTree& tree,
                                  const std::vector<ItemId>& departing) {
  return MoveOrderer(std::move(requests), &tree, departing).run();
}

}  // namespace darsk::sync
