#pragma once

#include "bfv/bfv.h"
#include <cstdint>
#include <exception>
#include <memory>

namespace bfv_fuzz
{
    // Small parameters so that each input is cheap; the layout rules are the same at any N.
    inline const bfv::SEALContext &context()
    {
        static const bfv::SEALContext ctx = [] {
            bfv::EncryptionParameters parms(bfv::scheme_type::bfv);
            parms.set_poly_modulus_degree(1024);
            parms.set_coeff_modulus(bfv::CoeffModulus::Create(1024, { 30, 30, 31 }));
            parms.set_plain_modulus(12289);
            return bfv::SEALContext(parms, true, bfv::sec_level_type::none);
        }();
        return ctx;
    }

    // Loads one object of type T; every rejection must be a standard exception.
    template <typename T>
    int load_one(const std::uint8_t *data, std::size_t size)
    {
        T obj;
        try
        {
            obj.load(context(), reinterpret_cast<const bfv::seal_byte *>(data), size);
        }
        catch (const std::invalid_argument &)
        {
        }
        catch (const std::logic_error &)
        {
        }
        catch (const std::runtime_error &)
        {
        }
        return 0;
    }
} // namespace bfv_fuzz
