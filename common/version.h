#pragma once
// The one version text: the log's banner and the link's hello reply carry it. CMakeLists.txt takes
// the project's version from this line, and a test holds webtool/package.json to it.
#define SABLETINT_VERSION "0.7.0"
