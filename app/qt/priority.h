// Raising the process's scheduling priority, as the dialog does at start.
#pragma once

// Best effort: an unprivileged user may not raise it, and then nothing changes.
void RaiseProcessPriorityClass();
