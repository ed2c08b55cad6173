#pragma once
// httplib.h, for this component's sources alone (no header of the component
// includes it). It includes <iostream> without using the standard streams,
// and <iostream>'s static object makes every process of the executable build
// those streams and the locale they share before main (some 44,000
// instructions and their pages on each `kesh hook`). The streams it uses come
// from <istream>, <ostream>, <sstream> and <fstream> instead.
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
#endif
#include <httplib.h>
