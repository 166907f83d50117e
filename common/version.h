#pragma once
// The one version text: the log's banner and the link's hello reply carry it.
#define SABLETINT_VERSION "0.6.2"
