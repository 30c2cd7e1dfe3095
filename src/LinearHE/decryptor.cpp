#include "LinearHE/decryptor.h"

// The library's decryptor carries both operations as members, with access to its secret key.
void decrypt_keep_zero_coeff(bfv::Decryptor& decryptor, const bfv::Ciphertext& encrypted,
                             bfv::Plaintext& destination) {
  decryptor.decrypt_keep_zero_coeff(encrypted, destination);
}

void bfv_decrypt_keep_zero_coeff(bfv::Decryptor& decryptor, const bfv::Ciphertext& encrypted,
                                 bfv::Plaintext& destination, bfv::MemoryPoolHandle pool) {
  decryptor.bfv_decrypt_keep_zero_coeff(encrypted, destination, pool);
}
