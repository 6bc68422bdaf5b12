// devhost's exit statuses, for every command, in one place: the help text, the man page and the
// service unit's RestartPreventExitStatus= all say these numbers.
#pragma once

// Everything asked was done: every device driven to the end (run), every round completed
// (probe), nothing to say (check), every record decoded (dump).
constexpr int kExitOk = 0;
// Bad input: the command line, the configuration, a file that cannot be used. Nothing is
// driven then; check: errors found.
constexpr int kExitBadInput = 1;
// A device could not be set up and was not driven; a --shard that owns no device.
constexpr int kExitNotAllDriven = 2;
// A --rounds run (or a probe) ended with a device that completed no round.
constexpr int kExitNoRound = 3;
// A stop left calls under way at the end of the stop grace; check: warnings only.
constexpr int kExitStopForced = 4;
constexpr int kExitCheckWarnings = 4;
// Events could not be written.
constexpr int kExitOutputFailed = 5;
// A --rounds run whose MQTT messages were not all delivered (the broker never reached, the
// credentials refused, the queue overflowed): a finite job that is not all done.
constexpr int kExitMqttUndelivered = 6;

// devhost command and devhost query (besides 0 and 1): devhost could not be reached or gave no
// HTTP answer; the token was refused (401, 403); no such device (404); the device's queue is full
// (429); the device did not answer (504 in time, 503 not driven or stopping, 502 its call raised).
constexpr int kExitUnreachable = 7;
constexpr int kExitRefused = 8;
constexpr int kExitNoDevice = 9;
constexpr int kExitDeviceBusy = 10;
constexpr int kExitNoAnswer = 11;
