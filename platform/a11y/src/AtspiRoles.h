/*
 * Translates a toolkit role into its AT-SPI number, and that number into its name. A caller passes
 * a Role to roleOf and can hand the result straight to roleName. Both index constant tables, so
 * they share no mutable state and need no order of calls.
 */
#pragma once
// AT-SPI's role and state numbers, and the one table from the toolkit's roles to AT-SPI's.

#include <tavrin/a11y/Toolkit.h>

#include <cstdint>
#include <string_view>

namespace tavrin::a11y::atspi {

// Values count up from 0 and double as indexes into kRoleNames: kPushButton is 43, and entry 43
// there is "push button". Inserting or reordering here shifts the numbers clients receive; the
// static_assert compares only sizes, so it misses swapped entries.
enum RoleNumber : uint32_t {
  kInvalid, kAcceleratorLabel, kAlert, kAnimation, kArrow, kCalendar, kCanvas, kCheckBox, kCheckMenuItem,
  kColorChooser, kColumnHeader, kComboBox, kDateEditor, kDesktopIcon, kDesktopFrame, kDial, kDialog,
  kDirectoryPane, kDrawingArea, kFileChooser, kFiller, kFocusTraversable, kFontChooser, kFrame, kGlassPane,
  kHtmlContainer, kIcon, kImage, kInternalFrame, kLabel, kLayeredPane, kList, kListItem, kMenu, kMenuBar,
  kMenuItem, kOptionPane, kPageTab, kPageTabList, kPanel, kPasswordText, kPopupMenu, kProgressBar, kPushButton,
  kRadioButton, kRadioMenuItem, kRootPane, kRowHeader, kScrollBar, kScrollPane, kSeparator, kSlider,
  kSpinButton, kSplitPane, kStatusBar, kTable, kTableCell, kTableColumnHeader, kTableRowHeader,
  kTearoffMenuItem, kTerminal, kText, kToggleButton, kToolBar, kToolTip, kTree, kTreeTable, kUnknown,
  kViewport, kWindow, kExtended, kHeader, kFooter, kParagraph, kRuler, kApplication, kAutocomplete, kEditbar,
  kEmbedded, kEntry, kChart, kCaption, kDocumentFrame, kHeading, kPage, kSection, kRedundantObject, kForm,
  kLink, kInputMethodWindow, kTableRow, kTreeItem, kDocumentSpreadsheet, kDocumentPresentation, kDocumentText,
  kDocumentWeb, kDocumentEmail, kComment, kListBox, kGrouping, kImageMap, kNotification, kInfoBar, kLevelBar,
  kTitleBar, kBlockQuote, kAudio, kVideo, kDefinition, kArticle, kLandmark, kLog, kMarquee, kMath, kRating,
  kTimer, kStatic, kMathFraction, kMathRoot, kSubscript, kSuperscript, kDescriptionList, kDescriptionTerm,
  kDescriptionValue, kFootnote, kContentDeletion, kContentInsertion, kMark, kSuggestion, kPushButtonMenu,
  // One past the last role, not a role itself; roleName answers "unknown" from here up.
  kRoleNumberCount
};

// Bit positions in an AT-SPI state set, not masks. The set travels as two 32-bit words, so 41 is
// bit 9 of the second.
enum StateNumber : uint32_t {
  kStateActive = 1, kStateBusy = 3, kStateChecked = 4, kStateCollapsed = 5, kStateEditable = 7, kStateEnabled = 8,
  kStateExpandable = 9, kStateExpanded = 10, kStateFocusable = 11, kStateFocused = 12, kStateModal = 16,
  kStateSelectable = 22, kStateSelected = 23, kStateSensitive = 24, kStateShowing = 25, kStateVisible = 30,
  kStateIndeterminate = 32, kStateCheckable = 41,
};

// Coordinate kinds of the Component interface.
enum CoordType : uint32_t { kCoordScreen = 0, kCoordWindow = 1, kCoordParent = 2 };

// Many-to-one, so it can't be reversed: button and defaultButton both give kPushButton. A role
// beyond the table gives kUnknown.
RoleNumber roleOf(Role role);
// AT-SPI's own name of a role ("push button").
std::string_view roleName(RoleNumber role);

}  // namespace tavrin::a11y::atspi
