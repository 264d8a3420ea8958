#include "app/qt/priority.h"

#ifdef _WIN32
#include <windows.h>

void RaiseProcessPriorityClass() {
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
}
#else
#include <sys/resource.h>

// The counterpart of the high priority class: a nice value well above normal. Lowering the
// nice value needs privileges; without them the call fails and the program runs as it is.
void RaiseProcessPriorityClass() {
    (void)setpriority(PRIO_PROCESS, 0, -10);
}
#endif
