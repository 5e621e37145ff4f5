/* Prints the layout of the extended query's structures as the C compiler sees them, in the form
 * of tests/layout/layout.txt, which the declarations for other languages are checked against. */
#include <stddef.h>
#include <stdio.h>

#include <sntpclient.h>

/* Prints the type's name, turned into a string by #, and its size. The cast to unsigned makes %u
   match whatever the width of size_t. */
#define SIZE(type) printf(#type " size %u\n", (unsigned)sizeof(type))
/* Prints "type.field" and the byte offset the C compiler chose, padding included. */
#define AT(type, field) printf(#type "." #field " %u\n", (unsigned)offsetof(type, field))

int main(void) {
    /* The pointer size is printed first, so the lines that follow can be read against the layout
       of the same pointer width. */
    printf("pointer %u\n", (unsigned)sizeof(void*));
    /* Each structure's size comes before its field offsets, and the fields are printed in a fixed
       order. */
    SIZE(SNTPOptions);
    AT(SNTPOptions, size);
    AT(SNTPOptions, timeout_ms);
    AT(SNTPOptions, samples);
    AT(SNTPOptions, interval_ms);
    AT(SNTPOptions, port);
    AT(SNTPOptions, family);
    AT(SNTPOptions, flags);
    AT(SNTPOptions, nts_trust);
    AT(SNTPOptions, source_flags);
    SIZE(SNTPResult);
    AT(SNTPResult, size);
    AT(SNTPResult, outcome);
    AT(SNTPResult, reason);
    AT(SNTPResult, offset);
    AT(SNTPResult, delay);
    AT(SNTPResult, root_delay);
    AT(SNTPResult, root_dispersion);
    AT(SNTPResult, server_time_ns);
    AT(SNTPResult, reference_id);
    AT(SNTPResult, stratum);
    AT(SNTPResult, leap);
    AT(SNTPResult, version);
    AT(SNTPResult, poll);
    AT(SNTPResult, precision);
    AT(SNTPResult, kiss_code);
    AT(SNTPResult, address);
    AT(SNTPResult, samples);
    AT(SNTPResult, root_distance);
    AT(SNTPResult, system_error);
    AT(SNTPResult, ignored);
    AT(SNTPResult, authenticated);
    AT(SNTPResult, reserved);
    AT(SNTPResult, detail);
    AT(SNTPResult, reference_time_ns);
    AT(SNTPResult, server);
    AT(SNTPResult, reserved3);
    SIZE(SNTPSelection);
    AT(SNTPSelection, size);
    AT(SNTPSelection, outcome);
    AT(SNTPSelection, reason);
    AT(SNTPSelection, offset);
    AT(SNTPSelection, root_distance);
    AT(SNTPSelection, low);
    AT(SNTPSelection, high);
    AT(SNTPSelection, sources);
    AT(SNTPSelection, usable);
    AT(SNTPSelection, truechimers);
    AT(SNTPSelection, chosen);
    AT(SNTPSelection, authenticated);
    AT(SNTPSelection, flags);
    AT(SNTPSelection, nts_asked);
    AT(SNTPSelection, nts_authenticated);
    AT(SNTPSelection, detail);
    {
        /* The header's initialisers, in C without a warning (this file is built with -Werror). */
        SNTPOptions options = SNTP_OPTIONS_INIT;
        /* Each initialiser must compile in C under -Werror and give a usable value. */
        SNTPResult result = SNTP_RESULT_INIT;
        SNTPSelection selection = SNTP_SELECTION_INIT;
        /* A size field must equal the size of its own structure, and offset and chosen must start
           at zero. Any difference makes main return 1, which fails the check. */
        if (options.size != sizeof options || result.size != sizeof result || result.offset != 0 ||
            selection.size != sizeof selection || selection.chosen != 0)
            return 1;
    }
    /* 0 only when the layout has printed and every initialiser holds. */
    return 0;
}
