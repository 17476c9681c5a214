// The pre-check that the user interface runs before it offers an update
// (option -p): may the update go ahead, and what should the user be told?
#pragma once

// The answer file the user interface reads: keys "can_continue" and "reason".
#define UPDT_CUSTOMIZED_REASON_PATH "/tmp/customized_reason"

// Writes the answer into UPDT_CUSTOMIZED_REASON_PATH from the texts beside the
// program (gszProgramPath) in the language gszLanguage. Returns 0 when the
// update may go ahead with nothing to say, else UPDT_ERR_PRECHECK: the system
// is too old, there is something to tell the user, or the check could not run.
int UPDTCustomizedReasonCheck();
