// ticket_qr_pbm TEXT FILE: the ticket QR symbol of TEXT as a PBM picture,
// so that scripts can hand it to zbarimg.
#include "qr_pbm.h"
#include "ticket/ticket_qr.h"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ticket_qr_pbm TEXT FILE\n");
        return 2;
    }
    int size = 0;
    std::vector<std::uint8_t> modules;
    if (!ticket_qr_encode(argv[1], TICKET_QR_ECC_MEDIUM, size, modules))
        return 1;
    return write_qr_pbm(argv[2], size, modules, 4) ? 0 : 1;
}
