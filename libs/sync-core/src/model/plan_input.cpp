// Planner records for an item changed on one side only.
#include <variant>

#include "darsk/sync/model/plan_input.hpp"

namespace darsk::sync {

const ItemId& PlanInput::id() const noexcept {
  return std::visit([](const auto& record) -> const ItemId& { return record.id; }, kind);
}

std::vector<PlanInput> change_to_plan_inputs(const ItemId& id, const TreeChange& change,
                                             ChangeSide change_side) {
  const bool remote = change_side == ChangeSide::Remote;
  std::vector<PlanInput> inputs;
  if (change.removed) {
    // Nothing else of a removed change is meaningful.
    if (remote) {
      inputs.push_back({PlanInput::RemoteDeleted{id}});
    } else {
      inputs.push_back({PlanInput::LocalDeleted{id}});
    }
    return inputs;
  }
  if (!change.existed) {
    if (remote) {
      inputs.push_back({PlanInput::RemoteCreated{id}});
    } else {
      inputs.push_back({PlanInput::LocalCreated{id}});
    }
    return inputs;
  }
  // The records of one item keep a fixed order, content before move, so a plan depends only on
  // its inputs.
  if (change.content) {
    const FileContent& c = *change.content;
    if (remote) {
      inputs.push_back({PlanInput::RemoteContentChanged{id, c.content_hash, c.size}});
    } else {
      inputs.push_back({PlanInput::LocalContentChanged{id, c.content_hash, c.size}});
    }
  }
  if (change.name || !change.parent.is_unchanged()) {
    if (remote) {
      inputs.push_back({PlanInput::RemoteMoved{id, change.name, change.parent}});
    } else {
      inputs.push_back({PlanInput::LocalMoved{id, change.name, change.parent}});
    }
  }
  return inputs;
}

}  // namespace darsk::sync
