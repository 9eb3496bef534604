// What the page tests read and drive. The program serves this module, and
// puts it on the page, only in a test run; the dashboard never uses it.
import { writeCount } from './dom.js';
import * as feed from './feed.js';
import { S, setup, V } from './store.js';
import * as updates from './updates.js';

window.lagwellDebug = {
  S, setup, V,
  get writes() { return writeCount(); },
  get lastFeed() { return feed.lastFeedText(); },
  feed: feed.feedMessage,  // handles one feed message as if the server sent it
  stopFeed: feed.stopFeed,
  loadUpdate: updates.loadUpdate,
};
