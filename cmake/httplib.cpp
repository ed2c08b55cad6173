// cpp-httplib's compiled half, as scripts/install-deps split it from
// Debian's source. The library initialises OpenSSL from a static object at
// program start, which every kesh process would pay (`kesh hook` on every
// tool call, a few milliseconds of loading OpenSSL's configuration and
// strings); OpenSSL initialises itself on its first use anyway, so that one
// call is made a no-op here.
//
// Its <iostream> is kept out the same way (src/http/httplib_streams.h says
// why): the library uses none of the standard streams.
#include <openssl/ssl.h>
#define OPENSSL_init_ssl(opts, settings) 1
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#define _GLIBCXX_IOSTREAM 1
#include "httplib.cc"
