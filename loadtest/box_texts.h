// The six modal message boxes of the tool: kind, buttons and text, exactly as the operator sees
// them ("\r\n" is a line break). One table for the driver, the window and qxbench. Constants;
// thread-safe.
#pragma once

#include "loadtest/window_port.h"

namespace qxloadtest {

struct BoxText {
  BoxKind kind;
  bool yesNo;        // Yes and No; otherwise a single OK
  const char* text;  // the run confirmation holds "{}" for its minutes
};

namespace boxes {

// Connect, when the address is 127.0.0.1: "No" connects nothing.
inline constexpr BoxText kLocalServerWarning{
    BoxKind::kWarning, true,
    "Performance figures will be skewed if this is run on the Quillon server machine.\r\n"
    "Continue ?"};
// Connect failed, whatever the reason.
inline constexpr BoxText kConnectFailed{
    BoxKind::kError, false, "Unable to connect to your Quillon server. \r\nPlease check settings."};
// The alias step failed, whatever the reason.
inline constexpr BoxText kAliasFailed{
    BoxKind::kError, false,
    "Unable to get exclusive access on locking table. This Stress test should only be run on one "
    "machine at once."};
// Before a run starts; "{}" is SeriesSum(N) x 4.
inline constexpr BoxText kRunConfirmation{
    BoxKind::kConfirmation, true,
    "Tests will take approximatly {} minutes, during which time the Quillon server will be fully "
    "stressed and unusable.\r\nDo you wish to continue ?"};
// At the abort check after "Abort" was pressed (WindowPort::askAbort).
inline constexpr BoxText kAbortQuestion{BoxKind::kConfirmation, true,
                                        "Are you sure you want to abort the tests ?"};
// After a script whose workers reported errors.
inline constexpr BoxText kErrorsQuestion{
    BoxKind::kError, true,
    "Errors occured, check logs for more info.\r\nDo you want to attempt to draw the graphs ?"};

}  // namespace boxes

}  // namespace qxloadtest
