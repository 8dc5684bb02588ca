/* QR Code text assembly for the project's zbar build, in place of zbar's own.
 *
 * zbar's QR decoder hands over every code it decoded in one image. Codes of one
 * structured-append sequence are joined into a group, the data segments of a
 * group are converted into one UTF-8 text, and each group becomes one result
 * symbol of the image scanner (a composite one when the group has several
 * parts).
 *
 * Byte and Kanji data without an ECI designator carry no character set, so it
 * is guessed: GB2312 first, then ISO8859-1, then UTF-8, and whichever converter
 * last succeeded is tried first for the rest of the group. Shift JIS is used
 * only when an ECI designator names it. */

#include <config.h>

#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zbar.h>

#include "img_scanner.h"
#include "qrcode.h"
#include "qrdec.h"
#include "symbol.h"

/* Structured append numbers its parts with four bits. */
#define QR_MAX_PARTS (16)

#define QR_NO_CONVERTER ((iconv_t)-1)

/* The ASCII group separator, which stands for FNC1 inside GS1 and AIM data. */
#define QR_GROUP_SEPARATOR ('\x1D')

/* The guessable character sets, as indices into qr_converters.cd. */
enum qr_charset { QR_CHARSET_GB2312, QR_CHARSET_ISO8859_1, QR_CHARSET_UTF8, QR_NCHARSETS };

enum qr_fnc1_mode { QR_FNC1_NONE, QR_FNC1_GS1, QR_FNC1_AIM };

/* The converters of one call, all into UTF-8; QR_NO_CONVERTER where opening
 * failed. */
typedef struct qr_converters {
    iconv_t cd[QR_NCHARSETS];
} qr_converters;

/* One structured-append group (or one code on its own) being assembled. */
typedef struct qr_group {
    const qr_code_data* slots[QR_MAX_PARTS]; /* NULL where a part is missing */
    int nslots;

    const qr_converters* converters;
    int guesses[QR_NCHARSETS]; /* qr_charset values, the next guess first */

    int has_eci;
    unsigned eci;
    iconv_t eci_cd;

    int fnc1;
    int ai; /* application indicator of AIM data */
    int has_kanji;

    char* text;
    size_t capacity; /* the buffer holds capacity + 1 bytes */
    size_t len;
    int err;

    /* The part symbols in slot order, linked through next, and the stretch of
     * the text that each one covers. */
    zbar_symbol_t *head, *tail;
    int nsyms;
    size_t sym_start[QR_MAX_PARTS];
    size_t sym_end[QR_MAX_PARTS];
} qr_group;

static void qr_close_converter(iconv_t* cd) {
    if (*cd != QR_NO_CONVERTER) {
        iconv_close(*cd);
        *cd = QR_NO_CONVERTER;
    }
}

static void qr_converters_open(qr_converters* c) {
    c->cd[QR_CHARSET_ISO8859_1] = iconv_open("UTF-8", "ISO8859-1");
    c->cd[QR_CHARSET_GB2312] = iconv_open("UTF-8", "GB2312");
    c->cd[QR_CHARSET_UTF8] = iconv_open("UTF-8", "UTF-8");
}

static void qr_converters_close(qr_converters* c) {
    qr_close_converter(&c->cd[QR_CHARSET_UTF8]);
    qr_close_converter(&c->cd[QR_CHARSET_GB2312]);
    qr_close_converter(&c->cd[QR_CHARSET_ISO8859_1]);
}

/* ---- Grouping ----------------------------------------------------------- */

static int qr_has_valid_index(const qr_code_data* code) {
    return code->sa_size == 0 || code->sa_index < code->sa_size;
}

/* Fills the slots of the group that the code at `first` starts and marks its
 * members used. Codes whose index is not below their count belong nowhere: the
 * header contradicts itself, and no slot of the group could hold them. */
static void qr_group_collect(qr_group* g, const qr_code_data_list* list, int first,
                             unsigned char* used) {
    const qr_code_data* lead = &list->qrdata[first];
    int i;

    memset(g->slots, 0, sizeof(g->slots));
    if (lead->sa_size == 0) {
        g->nslots = 1;
        g->slots[0] = lead;
        used[first] = 1;
        return;
    }
    g->nslots = lead->sa_size;
    for (i = first; i < list->nqrdata; i++) {
        const qr_code_data* code = &list->qrdata[i];
        if (used[i] || code->sa_size != lead->sa_size || code->sa_parity != lead->sa_parity ||
            !qr_has_valid_index(code) || g->slots[code->sa_index])
            continue;
        g->slots[code->sa_index] = code;
        used[i] = 1;
    }
}

/* ---- Pre-pass ----------------------------------------------------------- */

static size_t qr_data_len(const qr_code_data_entry* e) {
    return e->payload.data.len > 0 ? (size_t)e->payload.data.len : 0;
}

/* Sets the FNC1 mode and the Kanji flag and returns the room that the text
 * needs: converted byte and Kanji data takes at most four bytes per input
 * byte, and every gap of missing parts takes one NUL separator. */
static size_t qr_group_prepass(qr_group* g) {
    size_t capacity = 0;
    int i, j;

    for (i = 0; i < g->nslots; i++) {
        const qr_code_data* code = g->slots[i];
        if (!code) {
            capacity++;
            continue;
        }
        for (j = 0; j < code->nentries; j++) {
            const qr_code_data_entry* e = &code->entries[j];
            switch (e->mode) {
                case QR_MODE_FNC1_1ST:
                    if (g->fnc1 == QR_FNC1_NONE) g->fnc1 = QR_FNC1_GS1;
                    break;
                case QR_MODE_FNC1_2ND:
                    if (g->fnc1 == QR_FNC1_NONE) {
                        g->fnc1 = QR_FNC1_AIM;
                        g->ai = e->payload.ai;
                        capacity += 2;
                    }
                    break;
                case QR_MODE_NUM:
                case QR_MODE_ALNUM:
                    capacity += qr_data_len(e);
                    break;
                case QR_MODE_KANJI:
                    g->has_kanji = 1;
                    capacity += 4 * qr_data_len(e);
                    break;
                case QR_MODE_BYTE:
                    capacity += 4 * qr_data_len(e);
                    break;
                default:
                    break;
            }
        }
    }
    return capacity;
}

/* ---- Writing the text --------------------------------------------------- */

static size_t qr_room(const qr_group* g) {
    return g->capacity - g->len;
}

static void qr_put(qr_group* g, const void* data, size_t len) {
    if (len > 0) {
        memcpy(g->text + g->len, data, len);
        g->len += len;
    }
}

static void qr_put_char(qr_group* g, char c) {
    g->text[g->len++] = c;
}

static void qr_append_checked(qr_group* g, const unsigned char* data, size_t len) {
    if (qr_room(g) < len)
        g->err = 1;
    else
        qr_put(g, data, len);
}

/* AIM data starts with its application indicator: two digits, or a letter
 * stored as its code plus 100. */
static void qr_put_application_indicator(qr_group* g) {
    if (g->ai >= 0 && g->ai < 100) {
        qr_put_char(g, (char)('0' + g->ai / 10));
        qr_put_char(g, (char)('0' + g->ai % 10));
    } else {
        qr_put_char(g, (char)(g->ai - 100));
    }
}

/* Under FNC1, "%" in alphanumeric data stands for FNC1 (written as the group
 * separator) and "%%" for a literal "%". */
static void qr_append_fnc1_alnum(qr_group* g, const unsigned char* data, size_t len) {
    const unsigned char* p = data;
    const unsigned char* end = data + len;

    while (p < end) {
        const unsigned char* percent = memchr(p, '%', (size_t)(end - p));
        size_t n;
        if (!percent) break;
        n = (size_t)(percent - p);
        if (qr_room(g) < n + 1) {
            g->err = 1;
            return;
        }
        qr_put(g, p, n);
        if (percent + 1 < end && percent[1] == '%') {
            qr_put_char(g, '%');
            p = percent + 2;
        } else {
            qr_put_char(g, QR_GROUP_SEPARATOR);
            p = percent + 1;
        }
    }
    qr_append_checked(g, p, (size_t)(end - p));
}

/* Converts data onto the end of the text. On failure (invalid or incomplete
 * input, or no room) the text stays as it was and -1 is returned. */
static int qr_convert_onto_text(qr_group* g, iconv_t cd, const unsigned char* data, size_t len) {
    char* in = (char*)data;
    size_t in_left = len;
    char* out = g->text + g->len;
    size_t out_left = qr_room(g);

    if (cd == QR_NO_CONVERTER) return -1;
    if (len == 0) return 0;
    /* Start from the initial shift state whatever an earlier failure left. */
    iconv(cd, NULL, NULL, NULL, NULL);
    if (iconv(cd, &in, &in_left, &out, &out_left) == (size_t)-1) return -1;
    if (iconv(cd, NULL, NULL, &out, &out_left) == (size_t)-1) return -1;
    g->len = (size_t)(out - g->text);
    return 0;
}

/* ---- Guessing the character set ----------------------------------------- */

static void qr_guess_to_front(qr_group* g, int pos) {
    int charset = g->guesses[pos];
    for (; pos > 0; pos--) g->guesses[pos] = g->guesses[pos - 1];
    g->guesses[0] = charset;
}

static void qr_guess_charset_to_front(qr_group* g, int charset) {
    int pos;
    for (pos = 0; pos < QR_NCHARSETS; pos++)
        if (g->guesses[pos] == charset) {
            qr_guess_to_front(g, pos);
            return;
        }
}

static void qr_guess_to_back(qr_group* g, int pos) {
    int charset = g->guesses[pos];
    for (; pos < QR_NCHARSETS - 1; pos++) g->guesses[pos] = g->guesses[pos + 1];
    g->guesses[QR_NCHARSETS - 1] = charset;
}

static int qr_has_c1_byte(const unsigned char* data, size_t len) {
    size_t i;
    for (i = 0; i < len; i++)
        if (data[i] >= 0x80 && data[i] <= 0x9F) return 1;
    return 0;
}

static int qr_is_ascii(const unsigned char* data, size_t len) {
    size_t i;
    for (i = 0; i < len; i++)
        if (data[i] >= 0x80) return 0;
    return 1;
}

static int qr_has_utf8_marker(const unsigned char* data, size_t len) {
    return len >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
}

/* Tries the guess list in order; the converter that succeeds moves to the
 * front. ISO8859-1 accepts every byte, so data with C1 control bytes, which
 * real ISO8859-1 text hardly holds, tries it last. */
static void qr_convert_by_guess(qr_group* g, const unsigned char* data, size_t len) {
    const int has_c1 = qr_has_c1_byte(data, len);
    int pos;

    for (pos = 0; pos < QR_NCHARSETS; pos++) {
        iconv_t cd = g->converters->cd[g->guesses[pos]];
        if (cd == QR_NO_CONVERTER) continue;
        if (pos < QR_NCHARSETS - 1 && g->guesses[pos] == QR_CHARSET_ISO8859_1 && has_c1) {
            qr_guess_to_back(g, pos);
            cd = g->converters->cd[g->guesses[pos]];
            if (cd == QR_NO_CONVERTER) continue;
        }
        if (qr_convert_onto_text(g, cd, data, len) == 0) {
            g->err = 0;
            qr_guess_to_front(g, pos);
            return;
        }
        g->err = 1;
    }
}

static void qr_convert_text_data(qr_group* g, const unsigned char* data, size_t len) {
    if (g->has_eci) {
        if (qr_convert_onto_text(g, g->eci_cd, data, len) != 0) g->err = 1;
        return;
    }

    if (g->has_kanji) {
        qr_guess_charset_to_front(g, QR_CHARSET_GB2312);
    } else if (qr_has_utf8_marker(data, len)) {
        if (qr_convert_onto_text(g, g->converters->cd[QR_CHARSET_UTF8], data + 3, len - 3) == 0) {
            qr_guess_charset_to_front(g, QR_CHARSET_UTF8);
            return;
        }
        /* Not UTF-8 after all: the marker bytes are data. */
        g->err = 1;
    } else if (qr_is_ascii(data, len)) {
        qr_guess_charset_to_front(g, QR_CHARSET_UTF8);
    }
    qr_convert_by_guess(g, data, len);
}

/* ---- ECI ---------------------------------------------------------------- */

/* The character set that an ECI designator names, or NULL for designators
 * that change nothing. */
static const char* qr_eci_charset(unsigned eci, char* buf, size_t size) {
    if (eci == 0 || eci == 2) return "CP437";
    if (eci == 1 || (eci >= 3 && eci <= 18 && eci != 14)) {
        snprintf(buf, size, "ISO8859-%i", (int)(eci < 3 ? 3 : eci) - 2);
        return buf;
    }
    if (eci == 20) return "SJIS";
    if (eci == 26) return "UTF-8";
    return NULL;
}

static void qr_select_eci(qr_group* g, unsigned eci) {
    char buf[16];
    const char* charset = qr_eci_charset(eci, buf, sizeof(buf));
    if (!charset) return;
    g->has_eci = 1;
    g->eci = eci;
    qr_close_converter(&g->eci_cd);
    g->eci_cd = iconv_open("UTF-8", charset);
}

/* ECI 0 and 1 hold only for the code that names them; the others carry on into
 * the following parts of the group. */
static void qr_end_code_eci(qr_group* g) {
    if (!g->has_eci || g->eci <= 1) {
        g->has_eci = 0;
        qr_close_converter(&g->eci_cd);
    }
}

/* ---- One code ----------------------------------------------------------- */

static void qr_convert_segment(qr_group* g, const qr_code_data_entry* e) {
    const unsigned char* data = e->payload.data.buf;
    switch (e->mode) {
        case QR_MODE_NUM:
            qr_append_checked(g, data, qr_data_len(e));
            break;
        case QR_MODE_ALNUM:
            if (g->fnc1 != QR_FNC1_NONE)
                qr_append_fnc1_alnum(g, data, qr_data_len(e));
            else
                qr_append_checked(g, data, qr_data_len(e));
            break;
        case QR_MODE_BYTE:
        case QR_MODE_KANJI:
            qr_convert_text_data(g, data, qr_data_len(e));
            break;
        case QR_MODE_ECI:
            qr_select_eci(g, e->payload.eci);
            break;
        default:
            break;
    }
}

static void qr_convert_code(qr_group* g, const qr_code_data* code) {
    int i;
    for (i = 0; i < code->nentries && !g->err; i++) qr_convert_segment(g, &code->entries[i]);
    qr_end_code_eci(g);
}

/* ---- Symbols ------------------------------------------------------------ */

/* Starts a part symbol at the current end of the text and links it into the
 * group's chain at once, so that releasing the chain releases it. */
static zbar_symbol_t* qr_start_symbol(qr_group* g, zbar_image_scanner_t* iscn) {
    zbar_symbol_t* sym = _zbar_image_scanner_alloc_sym(iscn, ZBAR_QRCODE, 0);
    sym->configs = 0;
    sym->modifiers = 0;
    sym->next = NULL;
    if (g->tail)
        g->tail->next = sym;
    else
        g->head = sym;
    g->tail = sym;
    g->sym_start[g->nsyms] = g->sym_end[g->nsyms] = g->len;
    g->nsyms++;
    return sym;
}

static void qr_set_location(zbar_symbol_t* sym, const qr_code_data* code) {
    /* bbox: upper left, upper right, lower left, lower right. */
    const int* ul = code->bbox[0];
    const int* ur = code->bbox[1];
    const int* ll = code->bbox[2];
    const int* lr = code->bbox[3];
    int dx = (ul[0] - ll[0]) + (ur[0] - lr[0]);
    int dy = (ll[1] - ul[1]) + (lr[1] - ur[1]);
    int sideways = abs(dx) > abs(dy);
    int dominant = sideways ? dx : dy;

    sym_add_point(sym, ul[0], ul[1]);
    sym_add_point(sym, ll[0], ll[1]);
    sym_add_point(sym, lr[0], lr[1]);
    sym_add_point(sym, ur[0], ur[1]);
    sym->orient = (zbar_orientation_t)(sideways + 2 * (dominant < 0));
}

/* Converts every slot in order; a run of missing parts becomes one placeholder
 * symbol and, unless it ends the group, a NUL separator in the text. */
static void qr_assemble_parts(qr_group* g, zbar_image_scanner_t* iscn) {
    int i;
    for (i = 0; i < g->nslots && !g->err; i++) {
        zbar_symbol_t* sym = qr_start_symbol(g, iscn);
        if (!g->slots[i]) {
            sym->type = ZBAR_PARTIAL;
            while (i + 1 < g->nslots && !g->slots[i + 1]) i++;
            if (i + 1 >= g->nslots) break;
            qr_put_char(g, '\0');
            g->sym_start[g->nsyms - 1] = g->sym_end[g->nsyms - 1] = g->len;
            i++;
            sym = qr_start_symbol(g, iscn);
        }
        qr_set_location(sym, g->slots[i]);
        qr_convert_code(g, g->slots[i]);
        g->sym_end[g->nsyms - 1] = g->len;
    }
    qr_close_converter(&g->eci_cd);
}

/* The parts of a composite each show their own stretch of the group's text;
 * the composite owns the text. */
static void qr_point_parts_at_text(qr_group* g) {
    zbar_symbol_t* sym;
    int i = 0;
    for (sym = g->head; sym; sym = sym->next, i++) {
        sym->data = g->text + g->sym_start[i];
        sym->datalen = (unsigned)(g->sym_end[i] - g->sym_start[i]);
        sym->data_alloc = 0;
    }
}

/* An axis-aligned box around the corners of all parts that were found. */
static void qr_set_composite_box(zbar_symbol_t* sym, const qr_group* g, const zbar_image_t* img) {
    int left = (int)zbar_image_get_width(img);
    int top = (int)zbar_image_get_height(img);
    int right = -2;
    int bottom = -2;
    int i, k;

    for (i = 0; i < g->nslots; i++) {
        const qr_code_data* code = g->slots[i];
        if (!code) continue;
        for (k = 0; k < 4; k++) {
            int x = code->bbox[k][0];
            int y = code->bbox[k][1];
            if (x - 1 < left) left = x - 1;
            if (y - 1 < top) top = y - 1;
            if (x + 1 > right) right = x + 1;
            if (y + 1 > bottom) bottom = y + 1;
        }
    }
    if (right >= -1) {
        sym_add_point(sym, left, top);
        sym_add_point(sym, left, bottom);
        sym_add_point(sym, right, bottom);
        sym_add_point(sym, right, top);
    }
}

static zbar_symbol_t* qr_make_composite(qr_group* g, zbar_image_scanner_t* iscn,
                                        const zbar_image_t* img) {
    zbar_symbol_t* sym;
    zbar_symbol_t* part;
    zbar_symbol_type_t type = ZBAR_QRCODE;

    for (part = g->head; part; part = part->next)
        if (part->type == ZBAR_PARTIAL) type = ZBAR_PARTIAL;

    sym = _zbar_image_scanner_alloc_sym(iscn, type, 0);
    sym->configs = 0;
    sym->syms = _zbar_symbol_set_create();
    sym->syms->head = g->head;
    sym->syms->nsyms = g->nsyms;
    for (part = g->head; part; part = part->next) _zbar_symbol_refcnt(part, 1);
    qr_set_composite_box(sym, g, img);
    return sym;
}

static unsigned qr_modifiers(int fnc1) {
    if (fnc1 == QR_FNC1_GS1) return 1u << ZBAR_MOD_GS1;
    if (fnc1 == QR_FNC1_AIM) return 1u << ZBAR_MOD_AIM;
    return 0;
}

static void qr_release_group(qr_group* g, zbar_image_scanner_t* iscn) {
    if (g->head) _zbar_image_scanner_recycle_syms(iscn, g->head);
    free(g->text);
    g->head = g->tail = NULL;
    g->text = NULL;
}

static void qr_finish_group(qr_group* g, zbar_image_scanner_t* iscn, const zbar_image_t* img) {
    zbar_symbol_t* sym;

    if (g->err || !g->head) {
        qr_release_group(g, iscn);
        return;
    }
    g->text[g->len] = '\0';
    if (g->capacity > g->len) {
        char* shrunk = realloc(g->text, g->len + 1);
        if (shrunk) g->text = shrunk;
    }
    if (g->nslots == 1) {
        sym = g->head;
    } else {
        qr_point_parts_at_text(g);
        sym = qr_make_composite(g, iscn, img);
    }
    sym->data = g->text;
    sym->datalen = (unsigned)g->len;
    sym->data_alloc = (unsigned)g->len + 1;
    sym->modifiers = qr_modifiers(g->fnc1);
    _zbar_image_scanner_add_sym(iscn, sym);
}

/* ---- The call ----------------------------------------------------------- */

static void qr_group_init(qr_group* g, const qr_converters* converters) {
    memset(g, 0, sizeof(*g));
    g->converters = converters;
    g->guesses[0] = QR_CHARSET_GB2312;
    g->guesses[1] = QR_CHARSET_ISO8859_1;
    g->guesses[2] = QR_CHARSET_UTF8;
    g->eci_cd = QR_NO_CONVERTER;
}

static void qr_extract_group(qr_group* g, zbar_image_scanner_t* iscn, const zbar_image_t* img) {
    g->capacity = qr_group_prepass(g);
    g->text = malloc(g->capacity + 1);
    if (!g->text) return;
    if (g->fnc1 == QR_FNC1_AIM) qr_put_application_indicator(g);
    qr_assemble_parts(g, iscn);
    qr_finish_group(g, iscn, img);
}

int qr_code_data_list_extract_text(const qr_code_data_list* _qrlist, zbar_image_scanner_t* iscn,
                                   zbar_image_t* img) {
    qr_converters converters;
    unsigned char* used;
    int i;

    if (_qrlist->nqrdata <= 0) return 0;
    used = calloc((size_t)_qrlist->nqrdata, 1);
    if (!used) return 0;
    qr_converters_open(&converters);
    for (i = 0; i < _qrlist->nqrdata; i++) {
        qr_group g;
        if (used[i]) continue;
        if (!qr_has_valid_index(&_qrlist->qrdata[i])) {
            used[i] = 1;
            continue;
        }
        qr_group_init(&g, &converters);
        qr_group_collect(&g, _qrlist, i, used);
        qr_extract_group(&g, iscn, img);
    }
    qr_converters_close(&converters);
    free(used);
    return 0;
}
