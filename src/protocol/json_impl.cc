// The program's one compiled copy of Boost.JSON's implementation. Libraries
// that use Boost.JSON link vesk_protocol instead of compiling it again.
#include <boost/json/src.hpp>
