// The status of every step of the flat-file collector's file walk and
// collection core. 0 and 3 are success for the caller; only the request
// handlers turn the others into error replies.
#pragma once

enum ffc_status : int {
  FFC_STATUS_OK = 0,              // success; a collection stopped because the batch is full
  FFC_STATUS_BATCH_FULL = 1,      // internal: turned into 0 before leaving the core
  FFC_STATUS_NO_MORE = 3,         // nothing (more) found, no more data
  FFC_STATUS_BAD_ARGUMENT = 4,    // bad argument, mask or path overflow, parser set-up failure
  FFC_STATUS_SEARCH_ERROR = 5,    // the OS directory search failed
  FFC_STATUS_NO_FILES = 7,        // no file of the directory matches the stream
  FFC_STATUS_CANT_OPEN = 8,       // a log file cannot be opened, read or positioned
  FFC_STATUS_INTERNAL = 9,        // path too long, read error, more than one file family
  FFC_STATUS_CANT_EXTRACT = 12,   // overlong data cannot be dropped
  FFC_STATUS_PARSER_ERROR = 15,   // unknown internal error of the line parser
  FFC_STATUS_RESTARTED = 18,      // internal: resume point lost, restarted at the beginning
};
