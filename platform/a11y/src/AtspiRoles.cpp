#include "AtspiRoles.h"

#include <iterator>

namespace tavrin::a11y::atspi {
namespace {

// Indexed by the toolkit's role number; ten roles a line, in the toolkit's order.
constexpr RoleNumber kRoleTable[] = {
    // unknown textRun cell label image link row listItem listMarker treeItem
    kUnknown, kStatic, kTableCell, kLabel, kImage, kLink, kTableRow, kListItem, kStatic, kTreeItem,
    // listBoxOption menuItem menuListOption paragraph genericContainer checkBox radioButton textInput button
    // defaultButton
    kListItem, kMenuItem, kMenuItem, kParagraph, kSection, kCheckBox, kRadioButton, kEntry, kPushButton,
    kPushButton,
    // pane rowHeader columnHeader rowGroup list table layoutTableCell layoutTableRow layoutTable switch
    kPanel, kRowHeader, kColumnHeader, kPanel, kList, kTable, kSection, kSection, kSection, kToggleButton,
    // menu multilineTextInput searchInput dateInput dateTimeInput weekInput monthInput timeInput emailInput
    // numberInput
    kMenu, kEntry, kEntry, kDateEditor, kDateEditor, kDateEditor, kDateEditor, kDateEditor, kEntry, kSpinButton,
    // passwordInput phoneNumberInput urlInput abbr alert alertDialog application article audio banner
    kPasswordText, kEntry, kEntry, kStatic, kNotification, kAlert, kEmbedded, kArticle, kAudio, kLandmark,
    // blockquote canvas caption caret code colorWell comboBox editableComboBox complementary comment
    kBlockQuote, kCanvas, kCaption, kUnknown, kStatic, kPushButton, kComboBox, kComboBox, kLandmark, kComment,
    // contentDeletion contentInsertion contentInfo definition descriptionList details dialog disclosureTriangle
    // document embeddedObject
    kContentDeletion, kContentInsertion, kLandmark, kDefinition, kDescriptionList, kPanel, kDialog,
    kToggleButton, kDocumentFrame, kEmbedded,
    // emphasis feed figureCaption figure footer form grid gridCell group header
    kStatic, kPanel, kCaption, kPanel, kFooter, kForm, kTable, kTableCell, kPanel, kHeader,
    // heading iframe iframePresentational imeCandidate keyboard legend lineBreak listBox log main
    kHeading, kInternalFrame, kInternalFrame, kUnknown, kUnknown, kLabel, kStatic, kListBox, kLog, kLandmark,
    // mark marquee math menuBar menuItemCheckBox menuItemRadio menuListPopup meter navigation note
    kMark, kMarquee, kMath, kMenuBar, kCheckMenuItem, kRadioMenuItem, kMenu, kLevelBar, kLandmark, kComment,
    // pluginObject progressIndicator radioGroup region rootWebArea ruby rubyAnnotation scrollBar scrollView search
    kEmbedded, kProgressBar, kGrouping, kLandmark, kDocumentWeb, kStatic, kStatic, kScrollBar, kScrollPane,
    kLandmark,
    // section sectionFooter sectionHeader slider spinButton splitter status strong suggestion svgRoot
    kSection, kFooter, kHeader, kSlider, kSpinButton, kSeparator, kStatusBar, kStatic, kSuggestion,
    kDocumentFrame,
    // tab tabList tabPanel term time timer titleBar toolbar tooltip tree
    kPageTab, kPageTabList, kScrollPane, kDescriptionTerm, kStatic, kTimer, kTitleBar, kToolBar, kToolTip, kTree,
    // treeGrid video webView window pdfActionableHighlight pdfRoot graphicsDocument graphicsObject graphicsSymbol
    // docAbstract
    kTreeTable, kVideo, kDocumentWeb, kWindow, kPushButton, kDocumentFrame, kDocumentFrame, kPanel, kImage,
    kSection,
    // docAcknowledgements docAfterword docAppendix docBackLink docBiblioEntry docBibliography docBiblioRef
    // docChapter docColophon docConclusion
    kLandmark, kLandmark, kLandmark, kLink, kListItem, kLandmark, kLink, kLandmark, kSection, kLandmark,
    // docCover docCredit docCredits docDedication docEndnote docEndnotes docEpigraph docEpilogue docErrata
    // docExample
    kImage, kSection, kLandmark, kSection, kListItem, kLandmark, kSection, kLandmark, kLandmark, kSection,
    // docFootnote docForeword docGlossary docGlossRef docIndex docIntroduction docNoteRef docNotice docPageBreak
    // docPageFooter
    kFootnote, kLandmark, kLandmark, kLink, kLandmark, kLandmark, kLink, kComment, kSeparator, kFooter,
    // docPageHeader docPageList docPart docPreface docPrologue docPullquote docQna docSubtitle docTip docToc
    kHeader, kLandmark, kLandmark, kLandmark, kLandmark, kSection, kSection, kHeading, kComment, kLandmark,
    // listGrid terminal
    kTable, kTerminal,
};
static_assert(std::size(kRoleTable) == kRoleCount);

constexpr std::string_view kRoleNames[] = {
    "invalid", "accelerator label", "alert", "animation", "arrow", "calendar", "canvas", "check box",
    "check menu item", "color chooser", "column header", "combo box", "date editor", "desktop icon",
    "desktop frame", "dial", "dialog", "directory pane", "drawing area", "file chooser", "filler",
    "focus traversable", "font chooser", "frame", "glass pane", "html container", "icon", "image",
    "internal frame", "label", "layered pane", "list", "list item", "menu", "menu bar", "menu item",
    "option pane", "page tab", "page tab list", "panel", "password text", "popup menu", "progress bar",
    "push button", "radio button", "radio menu item", "root pane", "row header", "scroll bar", "scroll pane",
    "separator", "slider", "spin button", "split pane", "status bar", "table", "table cell",
    "table column header", "table row header", "tearoff menu item", "terminal", "text", "toggle button",
    "tool bar", "tool tip", "tree", "tree table", "unknown", "viewport", "window", "extended", "header",
    "footer", "paragraph", "ruler", "application", "autocomplete", "editbar", "embedded", "entry", "chart",
    "caption", "document frame", "heading", "page", "section", "redundant object", "form", "link",
    "input method window", "table row", "tree item", "document spreadsheet", "document presentation",
    "document text", "document web", "document email", "comment", "list box", "grouping", "image map",
    "notification", "info bar", "level bar", "title bar", "block quote", "audio", "video", "definition",
    "article", "landmark", "log", "marquee", "math", "rating", "timer", "static", "math fraction", "math root",
    "subscript", "superscript", "description list", "description term", "description value", "footnote",
    "content deletion", "content insertion", "mark", "suggestion", "push button menu",
};
static_assert(std::size(kRoleNames) == kRoleNumberCount);

}  // namespace

RoleNumber roleOf(Role role) {
  const auto index = static_cast<size_t>(role);
  return index < std::size(kRoleTable) ? kRoleTable[index] : kUnknown;
}

std::string_view roleName(RoleNumber role) { return role < std::size(kRoleNames) ? kRoleNames[role] : "unknown"; }

}  // namespace tavrin::a11y::atspi
