#pragma once
// Decryption that keeps all N coefficients of the plaintext, zeros at the top included, for
// callers that index the coefficients directly.
#include "bfv/decryptor.h"

// Checks, in order: validity for the decryptor's context, at least two polynomials, a BFV
// context; then decrypts into exactly N coefficients with parms_id_zero.
void decrypt_keep_zero_coeff(bfv::Decryptor& decryptor, const bfv::Ciphertext& encrypted,
                             bfv::Plaintext& destination);

// The core step with an explicit pool; refuses a ciphertext in NTT form.
void bfv_decrypt_keep_zero_coeff(bfv::Decryptor& decryptor, const bfv::Ciphertext& encrypted,
                                 bfv::Plaintext& destination, bfv::MemoryPoolHandle pool);
