export default {
  notifications: {
    aiDone: "AI task finished",
  },
};
