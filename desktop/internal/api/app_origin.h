// Where the window's pages come from: the custom scheme the window registers
// and serves the front end under. The origin checks of the cloud proxy and
// the local tasks API accept the Origin header kAppOrigin.
#ifndef VARNOC_DESKTOP_INTERNAL_API_APP_ORIGIN_H_
#define VARNOC_DESKTOP_INTERNAL_API_APP_ORIGIN_H_

#include <string_view>

namespace api {

inline constexpr std::string_view kAppScheme = "varnoc";
// The address of the front end's "/" ("varnoc://app/").
inline constexpr std::string_view kAppURL = "varnoc://app/";
// The Origin header of the window's pages: kAppURL without its final "/".
inline constexpr std::string_view kAppOrigin = kAppURL.substr(0, kAppURL.size() - 1);

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_APP_ORIGIN_H_
