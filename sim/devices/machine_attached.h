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
    return it == Map().end() ? nullptr : it->second;
  }
  static T *OfCurrent() {
    Machine *m = Machine::CurrentOrNull();
    return m ? Of(*m) : nullptr;
  }

 protected:
  explicit MachineAttached(Machine &machine) : machine_(machine) {
    Map()[&machine] = static_cast<T *>(this);
  }
  ~MachineAttached() {
    auto it = Map().find(&machine_);
    if (it != Map().end() && it->second == static_cast<T *>(this)) Map().erase(it);
  }
  Machine &machine_;

 private:
  static std::map<Machine *, T *> &Map() {
    static std::map<Machine *, T *> map;
    return map;
  }
};

}  // namespace sim
