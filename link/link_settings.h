#pragma once
// The hosts whose pages may drive the module, fixed at build time. A build for another site
// passes -DSABLETINT_WEBTOOL_HOST=... / -DSABLETINT_SECOND_SITE_HOST=... (CMake cache variables of
// the same names).
#ifndef SABLETINT_WEBTOOL_HOST
#define SABLETINT_WEBTOOL_HOST "sabletint.app"
#endif
#ifndef SABLETINT_SECOND_SITE_HOST
#define SABLETINT_SECOND_SITE_HOST "sabletint.net"
#endif

inline constexpr const char* WebToolHost = SABLETINT_WEBTOOL_HOST;
inline constexpr const char* SecondSiteHost = SABLETINT_SECOND_SITE_HOST;

// The ports tried in order; the first that binds and listens is the link's.
inline constexpr int kFirstLinkPort = 47820;
inline constexpr int kLastLinkPort = 47823;
