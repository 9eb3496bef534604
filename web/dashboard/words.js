// The words for an output's state, each written once: the cards compare
// against these, never against a literal.

// An output's "state" in the status feed, as the program sends it
// (relay::senderStateName).
export const OutState = Object.freeze({
  Waiting: 'waiting',
  Sending: 'sending',
  Paused: 'paused',
  Stopped: 'stopped',
  NotSetUp: 'not_set_up',
  Down: 'down',
});

// What a card shows of a destination: its colour and its wire (the k- and
// w- classes of the style sheets end in these).
export const Kind = Object.freeze({
  Idle: 'idle',
  Connecting: 'connecting',
  Sending: 'sending',
  Reconnecting: 'reconnecting',
  Failed: 'failed',
  Stopped: 'stopped',
});
