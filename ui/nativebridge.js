// The console's control link is part of app.js; the page does not load this file.
