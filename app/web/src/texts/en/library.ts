// English texts of the library screens.
export default {
  inspectorEmpty: {
    questionTitle: "No question selected",
    questionHint: "Pick a question in the list to see its details",
    inboxTitle: "No item selected",
    inboxHint: "Pick an item in the inbox on the left to start reviewing",
  },
};
