// What must end the agent. Stages report a failure by logging why and returning false; the one
// error that escapes a stage is FatalError, for a failure after which this rank can't go on. It
// is caught in one place, agent_main, which says it, tells whom it must and ends with `status`.
#pragma once

#include <stdexcept>
#include <string>

class FatalError : public std::runtime_error {
 public:
  // How agent_main says it: as an error, on standard error and in the log; as the warning that
  // this rank was stopped; or not at all, since where it was thrown it was said already.
  enum class Saying { error, stopped, said };

  explicit FatalError(const std::string& what, int status = 1, Saying saying = Saying::error)
      : std::runtime_error(what), status(status), saying(saying) {}
  int status;  // the process's exit status
  Saying saying;
};
