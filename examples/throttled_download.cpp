// Downloads one file at a capped rate and shows its progress on one console line.
//
//   throttled_download HOST PORT USER PASSWORD REMOTE-FILE LOCAL-FILE [BITS-PER-SEC]
//
// The cap (default 40 Mbit/s) holds for the whole connection, the data connection included;
// 0 is no cap.
#include <ratewell/ftp/ztFtp.h>
#include <ratewell/rtl/ztException.h>
#include <ratewell/rtl/ztFileStream.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char* argv[]) {
    if (argc < 7 || argc > 8) {
        std::cerr << "usage: " << argv[0]
                  << " HOST PORT USER PASSWORD REMOTE-FILE LOCAL-FILE [BITS-PER-SEC]\n";
        return 2;
    }
    try {
        TztFtp ftp;
        ftp.SetServer(argv[1]);
        ftp.SetPort(std::stoi(argv[2]));
        ftp.SetUserName(argv[3]);
        ftp.SetPassword(argv[4]);
        ftp.SetPassiveMode(true);
        ftp.SetTransferType(ttBinary);
        ftp.SetBitsPerSec(argc == 8 ? std::stoll(argv[7]) : 40'000'000);

        // Raised from inside Download as the data moves. The total is the size the server
        // announced (0 when it did not), so the percentage is shown only when there is one.
        ftp.SetOnProgress([](TztObject*, std::int64_t ABytes, std::int64_t ATotal) {
            if (ATotal > 0) {
                std::printf("\r%lld of %lld bytes (%lld%%)", static_cast<long long>(ABytes),
                            static_cast<long long>(ATotal),
                            static_cast<long long>(ABytes * 100 / ATotal));
            } else {
                std::printf("\r%lld bytes", static_cast<long long>(ABytes));
            }
            std::fflush(stdout);
        });

        ftp.Open();  // connects and logs in
        // The stream stays ours: Download writes into it from its current position.
        TztFileStream file(argv[6], fmCreate);
        ftp.Download(argv[5], file);
        ftp.Close();  // QUIT
        std::printf("\ndone: %lld bytes in %s\n", static_cast<long long>(file.Size()), argv[6]);
        return 0;
    } catch (const EztException& e) {
        // Every failure of the pack is an EztException with the server's or system's text.
        std::cerr << "\nerror: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {  // a port or rate that is no number
        std::cerr << "error: " << e.what() << "\n";
        return 2;
    }
}
