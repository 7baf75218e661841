// What the driver tells a listener of the run (the run's time breakdown) about each script of
// each level: just before its workers are released, and once the last of them has ended. Called
// on the driver's thread; a listener keeps its own failures to itself (the calls must not
// throw) and must not slow the workers.
#pragma once

#include <string>

namespace qxloadtest {

class ScriptObserver {
 public:
  virtual ~ScriptObserver() = default;
  virtual void scriptReleasing(int level, int test) = 0;
  virtual void scriptEnded(int level, int test, const std::string& name) = 0;
};

}  // namespace qxloadtest
