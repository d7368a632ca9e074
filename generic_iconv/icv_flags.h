/* Behaviour flags and control requests, shared by the module and its hosts.
 * Plain C so that a host in any language can include it. */
#ifndef ICV_FLAGS_H
#define ICV_FLAGS_H

#define NUL_SKIP            0x0001
#define BAD_TO_REPLACEMENT  0x0002
#define ILLEGAL_DROP        0x0100
#define ILLEGAL_TO_HEX      0x0200
#define ILLEGAL_FROM_HEX    0x0400
#define NONID_DROP          0x0800
#define NONID_TO_HEX        0x1000
#define NONID_FROM_HEX      0x2000
#define NONID_TRANSLIT      0x4000

/* The only flags the one-shot string entry honours. */
#define ICONVSTR_FLAG_MASK  0x0003

#define CTL_GET_FLAGS       1
#define CTL_GET_DROP        2
#define CTL_GET_TRANSLIT    3
#define CTL_SET_FLAGS       4
#define CTL_SET_DROP        5
#define CTL_SET_TRANSLIT    6
#define CTL_GET_TRIVIAL     7

#endif
