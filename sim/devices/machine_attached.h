// Outside services are called without a pointer to their own interface, so a service model
// finds itself through the machine that is active when firmware calls it.
#pragma once

#include <map>

#include "sim/machine/machine.h"

namespace sim {

template <typename T>
class MachineAttached {
 public:
  // The model of this kind attached to the machine, or nullptr.
  static T *Of(Machine &machine) {
    auto it = Map().find(&machine);
    return it == Map().end() ? nullptr : static_cast<T *>(it->second);
  }
  static T *OfCurrent() {
    Machine *m = Machine::CurrentOrNull();
    return m ? Of(*m) : nullptr;
  }

 protected:
  explicit MachineAttached(Machine &machine) : machine_(machine) { Map()[&machine] = this; }
  ~MachineAttached() {
    auto it = Map().find(&machine_);
    if (it != Map().end() && it->second == this) Map().erase(it);
  }
  Machine &machine_;

 private:
  // Holds the base: the model registers while its own constructor has not run yet.
  static std::map<Machine *, MachineAttached *> &Map() {
    static std::map<Machine *, MachineAttached *> map;
    return map;
  }
};

}  // namespace sim
