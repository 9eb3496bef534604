// The dashboard's start: every card wires its controls, then the first draw,
// the feed and the setup.
import { dock } from './api.js';
import * as delay from './delay.js';
import * as dockView from './dock.js';
import { writeCount } from './dom.js';
import * as editor from './editor.js';
import * as feed from './feed.js';
import * as flow from './flow.js';
import * as settings from './settings.js';
import { S, setup, V } from './state.js';
import * as tiles from './tiles.js';
import * as tips from './tips.js';
import * as updates from './updates.js';

feed.init();
delay.init();
settings.init();
updates.init();
tiles.init();
tips.init();
flow.init();
editor.init();
if (dock) dockView.init();
tiles.restoreTiles();
tiles.syncOvlForm();
feed.render();
feed.connect();
feed.loadSetup();
updates.loadUpdate();
setInterval(updates.loadUpdate, 60000);

// What the page tests read and drive; the page itself never uses it.
window.lagwellDebug = {
  S, setup, V,
  get writes() { return writeCount(); },
  get lastFeed() { return feed.lastFeedText(); },
  feed: feed.feedMessage,  // handles one feed message as if the server sent it
  stopFeed: feed.stopFeed,
  loadUpdate: updates.loadUpdate,
};
