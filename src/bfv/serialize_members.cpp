// save/load members of the serialisable classes; the format lives in serialization.cpp.
#include "bfv/ciphertext.h"
#include "bfv/kswitchkeys.h"
#include "bfv/publickey.h"
#include "bfv/serialization.h"
#include <stdexcept>

namespace bfv
{
// Defines the five save, load and size members of one class, each forwarding to the Serialization
// overload picked by the type of *this. Saving to a stream first builds the whole object in a pool
// buffer and then writes it, while saving to memory hands the caller's buffer straight down.
// Loading from a stream works out the size limit from the context first, then passes read a
// callback that parses the collected bytes into this object. That callback captures by reference,
// so it must run before load returns. Inside the body a line comment would swallow the lines
// joined by the backslashes.
#define BFV_SERIALIZE_MEMBERS(Class)                                                                             \
    std::streamoff Class::save_size(compr_mode_type compr_mode) const                                            \
    {                                                                                                            \
        return Serialization::save_size(*this, compr_mode);                                                      \
    }                                                                                                            \
    std::streamoff Class::save(std::ostream &stream, compr_mode_type compr_mode) const                          \
    {                                                                                                            \
        return Serialization::write(stream, Serialization::save(*this, compr_mode));                             \
    }                                                                                                            \
    std::streamoff Class::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const              \
    {                                                                                                            \
        return Serialization::save(*this, compr_mode, out, size);                                                 \
    }                                                                                                            \
    std::streamoff Class::load(const SEALContext &context, std::istream &stream)                                \
    {                                                                                                            \
        return Serialization::read(                                                                              \
            stream, Serialization::max_size(context, *this), [&](const seal_byte *in, std::size_t size) { return Serialization::load(context, in, size, *this); }); \
    }                                                                                                            \
    std::streamoff Class::load(const SEALContext &context, const seal_byte *in, std::size_t size)               \
    {                                                                                                            \
        return Serialization::load(context, in, size, *this);                                                    \
    }

    // The expansions stay inside the namespace because the macro names the class and Serialization
    // unqualified. A further class needs matching declarations in its header and its own
    // Serialization overloads, max_size included.
    BFV_SERIALIZE_MEMBERS(Ciphertext)
    BFV_SERIALIZE_MEMBERS(PublicKey)
    BFV_SERIALIZE_MEMBERS(KSwitchKeys)
#undef BFV_SERIALIZE_MEMBERS
} // namespace bfv
