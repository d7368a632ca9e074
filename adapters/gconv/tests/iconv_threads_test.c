/* Many threads convert through the adapter at once, each on descriptors of
 * its own, with input and output cut at random places, and must get exactly
 * what one whole-buffer conversion gives on its own. Some threads open and
 * close their descriptors for every text while the others keep theirs.
 * Also built under ThreadSanitizer.
 *
 * usage: iconv_threads_test GCONV_DIR */
#define _GNU_SOURCE
#include <errno.h>
#include <iconv.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define THREADS 12
#define TEXTS 4
#define ROUNDS 20
#define TEXT_SIZE 3000
#define CHARSET "ISO-2022-KR-ICV"

struct bytes {
    unsigned char *p;
    size_t len;
    size_t cap;
};

static void put(struct bytes *b, const void *p, size_t n)
{
    if (n == 0)
        return;
    if (b->len + n > b->cap) {
        size_t cap = b->cap ? b->cap * 2 : 4096;
        while (cap < b->len + n)
            cap *= 2;
        b->p = realloc(b->p, cap);
        if (b->p == NULL) {
            perror("realloc");
            exit(2);
        }
        b->cap = cap;
    }
    memcpy(b->p + b->len, p, n);
    b->len += n;
}

static uint32_t next_random(uint32_t *s)
{
    /* xorshift32: the same texts and cuts on every run */
    uint32_t x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *s = x;
}

/* ASCII words and lines and runs of Hangul syllables (rows 0x30..0x48 of
 * KS X 1001, every cell of which is a syllable), with the designator first. */
static struct bytes make_text(uint32_t seed)
{
    struct bytes t = {0};
    put(&t, "\x1b$)C", 4);
    while (t.len < TEXT_SIZE) {
        uint32_t k = next_random(&seed) % 10;
        if (k < 5) {
            char c = (char)('a' + next_random(&seed) % 26);
            put(&t, &c, 1);
        } else if (k < 6) {
            put(&t, k & 1 ? "\n" : " ", 1);
        } else {
            put(&t, "\x0e", 1);
            for (uint32_t n = 1 + next_random(&seed) % 5; n > 0; --n) {
                unsigned char pair[2] = {(unsigned char)(0x30 + next_random(&seed) % 25),
                                         (unsigned char)(0x21 + next_random(&seed) % 94)};
                put(&t, pair, 2);
            }
            put(&t, "\x0f", 1);
        }
    }
    return t;
}

/* A whole conversion: with random input cuts and output rooms when seed is
 * not null, else in one call. Returns 0, or the errno that stopped it with
 * the offset in *where. */
static int convert(iconv_t cd, const struct bytes *in, struct bytes *out, uint32_t *seed, size_t *where)
{
    size_t done = 0, avail = 0;
    int status = 0;
    for (;;) {
        if (seed)
            avail += 1 + next_random(seed) % 64;
        if (!seed || avail > in->len)
            avail = in->len;
        char buf[512];
        char *ip = (char *)in->p + done;
        size_t il = avail - done;
        char *op = buf;
        size_t ol = seed ? 8 + next_random(seed) % 64 : sizeof buf;
        size_t n = iconv(cd, &ip, &il, &op, &ol);
        int err = errno;
        put(out, buf, (size_t)(op - buf));
        done = (size_t)((unsigned char *)ip - in->p);
        if (n == (size_t)-1 && err != E2BIG && !(err == EINVAL && avail < in->len)) {
            status = err;
            break;
        }
        if (n != (size_t)-1 && avail == in->len)
            break;
    }
    *where = done;
    for (;;) {
        char buf[16];
        char *op = buf;
        size_t ol = sizeof buf;
        size_t n = iconv(cd, NULL, NULL, &op, &ol);
        put(out, buf, (size_t)(op - buf));
        if (n != (size_t)-1)
            break;
        if (errno != E2BIG)
            return errno;
    }
    return status;
}

struct job {
    struct bytes iso[TEXTS];   /* ISO-2022-KR texts */
    struct bytes utf8[TEXTS];  /* each decoded whole, alone */
    struct bytes back[TEXTS];  /* each UTF-8 text encoded whole, alone */
    struct bytes bad;          /* a text with an illegal byte */
    size_t bad_at;
};

static struct job job;

static int same(const struct bytes *a, const struct bytes *b)
{
    return a->len == b->len && memcmp(a->p, b->p, a->len) == 0;
}

static iconv_t open_or_die(const char *to, const char *from)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) {
        fprintf(stderr, "iconv_open(%s, %s): %s\n", to, from, strerror(errno));
        exit(2);
    }
    return cd;
}

static void *worker(void *arg)
{
    const unsigned id = (unsigned)(uintptr_t)arg;
    uint32_t seed = 0x9e3779b9u * (id + 1);
    const int reopen = id % 3 == 0;
    intptr_t failures = 0;
    iconv_t dec = reopen ? NULL : open_or_die("UTF-8", CHARSET);
    iconv_t enc = reopen ? NULL : open_or_die(CHARSET, "UTF-8");
    for (int round = 0; round < ROUNDS; ++round) {
        for (int t = 0; t < TEXTS; ++t) {
            const int k = (int)((t + id) % TEXTS);
            if (reopen) {
                dec = open_or_die("UTF-8", CHARSET);
                enc = open_or_die(CHARSET, "UTF-8");
            }
            struct bytes u = {0}, e = {0}, bad = {0};
            size_t where = 0;
            if (convert(dec, &job.iso[k], &u, &seed, &where) != 0 || !same(&u, &job.utf8[k])) {
                fprintf(stderr, "thread %u: text %d decoded differently\n", id, k);
                ++failures;
            }
            if (convert(enc, &job.utf8[k], &e, &seed, &where) != 0 || !same(&e, &job.back[k])) {
                fprintf(stderr, "thread %u: text %d encoded differently\n", id, k);
                ++failures;
            }
            if (convert(dec, &job.bad, &bad, &seed, &where) != EILSEQ || where != job.bad_at) {
                fprintf(stderr, "thread %u: the illegal byte was not found at %zu (%zu)\n", id, job.bad_at, where);
                ++failures;
            }
            free(u.p);
            free(e.p);
            free(bad.p);
            if (reopen) {
                iconv_close(dec);
                iconv_close(enc);
            }
        }
    }
    if (!reopen) {
        iconv_close(dec);
        iconv_close(enc);
    }
    return (void *)failures;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s GCONV_DIR\n", argv[0]);
        return 2;
    }
    setenv("GCONV_PATH", argv[1], 1);

    iconv_t dec = open_or_die("UTF-8", CHARSET);
    iconv_t enc = open_or_die(CHARSET, "UTF-8");
    size_t where;
    for (int k = 0; k < TEXTS; ++k) {
        job.iso[k] = make_text(0x1234u + (uint32_t)k);
        if (convert(dec, &job.iso[k], &job.utf8[k], NULL, &where) != 0 ||
            convert(enc, &job.utf8[k], &job.back[k], NULL, &where) != 0) {
            fprintf(stderr, "text %d does not convert alone\n", k);
            return 1;
        }
        /* Back and forth again gives the same UTF-8. */
        struct bytes again = {0};
        if (convert(dec, &job.back[k], &again, NULL, &where) != 0 || !same(&again, &job.utf8[k])) {
            fprintf(stderr, "text %d does not survive the round trip\n", k);
            return 1;
        }
        free(again.p);
    }
    job.bad = make_text(0x777u);
    /* An ASCII letter in single-byte mode past the middle becomes 0x80. */
    int shifted = 0;
    job.bad_at = 0;
    for (size_t i = 4; i < job.bad.len && job.bad_at == 0; ++i) {
        const unsigned char c = job.bad.p[i];
        if (c == 0x0e || c == 0x0f)
            shifted = c == 0x0e;
        else if (!shifted && c >= 'a' && c <= 'z' && i >= job.bad.len / 2)
            job.bad_at = i;
    }
    job.bad.p[job.bad_at] = 0x80;
    /* dec and enc stay open while the threads run, so that the library does
     * not unload the modules under them and load them again: it would do
     * that correctly, under a lock of the loader's that ThreadSanitizer cannot
     * see, which makes it report the memory of the unloaded copy. */

    pthread_t th[THREADS];
    for (unsigned i = 0; i < THREADS; ++i)
        if (pthread_create(&th[i], NULL, worker, (void *)(uintptr_t)i) != 0) {
            perror("pthread_create");
            return 2;
        }
    intptr_t failures = 0;
    for (unsigned i = 0; i < THREADS; ++i) {
        void *r;
        pthread_join(th[i], &r);
        failures += (intptr_t)r;
    }
    iconv_close(dec);
    iconv_close(enc);
    if (failures) {
        fprintf(stderr, "%ld conversion(s) differed\n", (long)failures);
        return 1;
    }
    return 0;
}
