// Dialog and control identifiers shared by the dialog logic and the dialog templates.
#pragma once

namespace merva::ids {

inline constexpr int kMainDialog = 100;
inline constexpr int kHelpDialog = 201;

inline constexpr int kStart = 1;   // DID_OK
inline constexpr int kCancel = 2;  // DID_CANCEL
inline constexpr int kInputName = 101;
inline constexpr int kOutputName = 102;
inline constexpr int kRecLen = 103;
inline constexpr int kTempDrive = 104;
inline constexpr int kUseTemp = 105;
inline constexpr int kLocateInput = 173;
inline constexpr int kLocateOutput = 174;
inline constexpr int kHelp = 175;
// The dialog's additions beside the template's controls.
inline constexpr int kPreview = 176;        // check box: the preview pane is shown
inline constexpr int kLongest = 177;        // check box: the record length from the longest line
inline constexpr int kLfEnds = 178;         // check box: output lines end in LF alone
inline constexpr int kPreviewPane = 179;    // the pane itself, disabled while a sort runs
inline constexpr int kFitRecLen = 180;      // push button: the length field holds every line shown
inline constexpr int kFailure = 473;  // posted by the worker when a sort fails
inline constexpr int kSortDone = 474;       // posted by the worker when a sort has finished
inline constexpr int kSortCancelled = 475;  // posted by the worker when a sort was stopped

// Key grid: the id of row r (1..8) is base + r.
inline constexpr int kKeyStartBase = 117;    // 118..125
inline constexpr int kKeyLengthBase = 125;   // 126..133
inline constexpr int kKeyDescBase = 133;     // 134..141
inline constexpr int kKeyNoCaseBase = 141;   // 142..149
inline constexpr int kKeyNumBase = 152;      // 153..160
inline constexpr int kKeyFloatBase = 160;    // 161..168
inline constexpr int kKeyRows = 8;

// Help dialog: its texts, top to bottom, and the DONE button.
inline constexpr int kHelpName = 110;
inline constexpr int kHelpVersion = 111;
inline constexpr int kHelpLines[] = {102, 101, 103, 105, 106, 107, 108, 117,
                                     118, 119, 120, 121, 122, 123};
inline constexpr int kHelpDone = 1;

}  // namespace merva::ids
