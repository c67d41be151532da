// The device panel's page: its HTML, style sheet and script, built into
// okta-sim so that the page needs nothing from anywhere else.
#pragma once

#include <string_view>

namespace sim::panel_page {

extern const std::string_view kHtml;
extern const std::string_view kCss;
extern const std::string_view kJs;

}  // namespace sim::panel_page
