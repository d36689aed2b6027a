// The report page: the one-list form and the two-list form, written in one
// pass through an HtmlWriter. Every component checks the writer (its
// sticky error and the request context) before it writes anything.
#pragma once

#include <string_view>

#include "report/html/adapters.h"
#include "report/html/html_writer.h"

namespace rv::report {

// The whole style text: two style elements, the first with the embedded
// published sheets, the second with the page's own rules. Generated at
// build time.
extern const std::string_view kStyleText;

// The class attribute of a card's status tag; empty for a status outside
// the vocabulary (also for the empty status).
std::string_view StatusClass(std::string_view status);

// The page of one list: no heading, no table of contents.
void WriteReport(HtmlWriter& w, const RLAdapter& list);
// The page of the target list, then the source list, with a sticky header
// holding the title and a table of contents. A source card's id is
// "source-<review id>", so that it differs from a target card of the same
// review id; a target card's copied-from link leads there. Source cards
// have no copied-from link.
void WriteReportWithSourceAndTarget(HtmlWriter& w, const RLAdapter& target,
                                    const RLAdapter& source);

}  // namespace rv::report
