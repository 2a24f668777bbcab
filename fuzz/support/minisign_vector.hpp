#pragma once
// A minisign test vector made with the minisign tool for the fuzz targets: a throw-away key
// (its secret half was never kept), a small file and the file's signature. Any release key of
// the program is configured at build time and is not this one.
#include <string_view>

namespace quorvel::fuzz {

inline constexpr std::string_view kTestPublicKey =
    "untrusted comment: minisign public key B1E022CC80F1C12B\n"
    "RWQrwfGAzCLgsUwD8PqLOFROySq528mKDSEvXRmZEfkNiIeFcVNG2Dja\n";

inline constexpr std::string_view kTestFile = "quorvel test release 2.1.0\n";

inline constexpr std::string_view kTestSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUQrwfGAzCLgsXgoD70aTG6M7NfDCaRfz763HapEEvJYVnBvZ0aMiUrRJYIUKwFAaYvxxK03//"
    "rYe867jnfHGMSINK6USaBk2gk=\n"
    "trusted comment: timestamp:1765584000\tfile:quorvel-2.1.0-linux-x86_64\tversion:2.1.0\n"
    "5xAAcsAOD5R+mJlVyFrTWeL71xLMm037Dm3OX3Zc83cNZNgkkkhjuTB6W/I8Cm5SZPui+Ljnx2O1+vcoFB4qBQ==\n";

}  // namespace quorvel::fuzz
