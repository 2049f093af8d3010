/*
 * Gives the byte stream interface its destructor, defined out of line.
 */
#include <cr/lib/buildctx/source.hpp>

namespace cr::lib {

ByteSource::~ByteSource() = default;

}  // namespace cr::lib
