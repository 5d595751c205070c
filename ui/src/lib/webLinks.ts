// A web address in text: "http://" or "https://" and the characters up to white space, angle
// brackets or quotes, not ending with the punctuation that usually follows an address in prose.
export const webLinkSource = String.raw`https?:\/\/[^\s<>"']*[^\s<>"'.,;:!?)\]}]`;

/** Every web address in a text, left to right (use with matchAll, or reset lastIndex). */
export const webLinkPattern = new RegExp(webLinkSource, "g");
