#pragma once

// Timers of the seam in ServerTimer.h on Qt's event loop: in the window program the main thread
// runs that loop, and the API manager's timers fire on it between the window's own events.

#include "ServerTimer.h"

namespace ovix {

class TQtTimerFactory : public ITimerFactory {
 public:
  // Timers must be made, used and destroyed on the thread that runs the Qt event loop.
  std::unique_ptr<TTimer> CreateTimer() override;
};

}  // namespace ovix
